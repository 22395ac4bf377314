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
// headers, which the MSVC-style toolchain does not have here.
#if defined(_MSC_VER) && !defined(__clang__)
extern "C" void __movsb(unsigned char* destination, const unsigned char* source, size_t count);
#pragma intrinsic(__movsb)
inline void CopyBytes(void* destination, const void* source, size_t count)
{
    __movsb(static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source), count);
}
#else
inline void CopyBytes(void* destination, const void* source, size_t count)
{
    __builtin_memcpy(destination, source, count);
}
#endif

// Copies length code units to destination and returns the end of the copy.
inline char16_t* AppendText(char16_t* destination, const char16_t* source, size_t length)
{
    CopyBytes(destination, source, length * sizeof(char16_t));
    return destination + length;
}
