// veldrun: the service and diagnostics shell.
#include "shell/cli.h"

int main(int argc, char** argv) {
    cliMain(argc, argv);
}
