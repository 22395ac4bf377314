#pragma once

#include <cstddef>
#include <cstring>

// Code units before the terminator.
inline size_t MeasureText(const char16_t* text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// Copies length code units to destination and returns the end of the copy.
inline char16_t* AppendText(char16_t* destination, const char16_t* source, size_t length)
{
    memcpy(destination, source, length * sizeof(char16_t));
    return destination + length;
}
