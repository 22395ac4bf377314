/*
 * Steps over the program name, then the blanks, within the same text.
 */
#include "runtime/command_line.h"

const char16_t* SkipProgramName(const char16_t* commandLine)
{
    if (!commandLine)
        return u"";
    bool quoted = false;
    // An unclosed quote runs to the terminator and leaves an empty tail.
    while (*commandLine && (quoted || *commandLine > u' ')) {
        if (*commandLine == u'"')
            quoted = !quoted;
        ++commandLine;
    }
    while (*commandLine && *commandLine <= u' ')
        ++commandLine;
    return commandLine;
}
