// The XML image tools as shell commands: xmltobin, bintoxml, xmltoxml.
// They need no device; the shell's global table lists them.
#pragma once

#include "cli/command.h"

// The option words of each command, in the order its executor reads them; the
// executors parse with these lists and the command rows carry them.
extern const CommandOption g_xmltobinOptions[];
extern const CommandOption g_bintoxmlOptions[];
extern const CommandOption g_xmltoxmlOptions[];

int xmltobinExecute(ArgWord argWord, char** words);
int xmltobinHelp();
int bintoxmlExecute(ArgWord argWord, char** words);
int bintoxmlHelp();
int xmltoxmlExecute(ArgWord argWord, char** words);
int xmltoxmlHelp();
