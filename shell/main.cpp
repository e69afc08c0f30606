// Placeholder entry until the shell's run modes land.
int main() { return 0; }
