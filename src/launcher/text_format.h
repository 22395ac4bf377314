#pragma once

#include <stdarg.h>
#include <stddef.h>

// ReportError's formatter, with the capacity the caller gives (characters,
// the terminator included; at least 1). Writes at most capacity - 1
// characters and a terminator, nothing after it. Knows literal bytes, %%, and
// %[0][width][l]u and %[0][width][l]X of a 32-bit argument; a conversion it
// does not know is copied as it stands and takes no argument.
void FormatText(char* buffer, size_t capacity, const char* format, va_list arguments);
