// The XML image tools as shell commands: xmltobin, bintoxml, xmltoxml.
// They need no device; the shell's global table lists them.
#pragma once

#include "cli/command.h"

int xmltobinExecute(ArgWord argWord, char** words);
int xmltobinHelp();
int bintoxmlExecute(ArgWord argWord, char** words);
int bintoxmlHelp();
int xmltoxmlExecute(ArgWord argWord, char** words);
int xmltoxmlHelp();
