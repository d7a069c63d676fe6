// The tool's manual page and bash completion, written from its command rows.
#pragma once

#include "command_line.h"

// argv: "man DATE FILE" or "bash FILE". `windowsOnly`
// names the rows (blank-separated) that the Windows tool alone has.
int WriteManual(int argc, char** argv, const Command* commands, int count, const char* windowsOnly);
