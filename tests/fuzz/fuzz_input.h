#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// A broken promise ends the run; libFuzzer keeps the input that broke it.
[[noreturn]] inline void Broken(const char* promise, int line)
{
    fprintf(stderr, "broken at line %d: %s\n", line, promise);
    abort();
}

#define EXPECT(promise) ((promise) ? void(0) : Broken(#promise, __LINE__))

// The input as little-endian UTF-16 code units, without the units that are 0,
// then a terminator: a buffer of exactly that size, so that the address
// sanitizer sees any read before its start or past its terminator.
inline std::vector<char16_t> TerminatedUnits(const uint8_t* data, size_t size)
{
    std::vector<char16_t> units;
    for (size_t at = 0; at + 1 < size; at += 2) {
        auto unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
        if (unit)
            units.push_back(unit);
    }
    units.push_back(u'\0');
    return std::vector<char16_t>(units.begin(), units.end());
}

inline bool IsSeparator(char16_t unit)
{
    return unit == u'\\' || unit == u'/';
}
