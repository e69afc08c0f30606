// Temporary executors until the XML tools land: they say so and fail.
#include "xmltools/commands.h"

#include "shell/output.h"

static int notYet(char** words) {
    cliError("'%s' is not available in this build.", words[0]);
    return CLI_FAILED;
}

int xmltobinExecute(ArgWord, char** words) { return notYet(words); }
int bintoxmlExecute(ArgWord, char** words) { return notYet(words); }
int xmltoxmlExecute(ArgWord, char** words) { return notYet(words); }
int xmltobinHelp() { return 0; }
int bintoxmlHelp() { return 0; }
int xmltoxmlHelp() { return 0; }
