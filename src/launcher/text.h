#pragma once

#include <stddef.h>

// Code units before the terminator.
inline size_t MeasureText(const char16_t* text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// The logic's one copy, and its only compiler-specific code: every compiler
// turns it into an inline copy or a call to memcpy without the C library's
// headers, which the MSVC-ABI toolchain does not have here.
inline void CopyBytes(void* destination, const void* source, size_t count)
{
    __builtin_memcpy(destination, source, count);
}

// Copies length code units to destination and returns the end of the copy.
inline char16_t* AppendText(char16_t* destination, const char16_t* source, size_t length)
{
    CopyBytes(destination, source, length * sizeof(char16_t));
    return destination + length;
}
