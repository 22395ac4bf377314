#pragma once

#include <stddef.h>

constexpr size_t MESSAGE_BUFFER_SIZE = 260;

// Formats a message and shows it in a modal "Error" box with the error icon;
// returns once the box is dismissed. The formatter knows the conversions the
// launcher's messages use: %lu and %08X of a 32-bit code, and %%. The text is
// cut at MESSAGE_BUFFER_SIZE - 2 characters.
void ReportError(const char* format, ...);
