#pragma once

#include <stddef.h>

// Code units of the module path buffer, the terminator included.
constexpr size_t MODULE_PATH_CAPACITY = 2048;

// The client executable, relative to the launcher directory.
inline constexpr char16_t CLIENT_RELATIVE_PATH[] = u"_retail_\\x86_64\\Zorvane.exe";
constexpr size_t CLIENT_RELATIVE_PATH_LENGTH = sizeof(CLIENT_RELATIVE_PATH) / sizeof(char16_t) - 1;

// Cuts a path in place at its last separator ('\\' or '/'), leaving the folder
// that holds it. A path without a separator stays as it is. A drive root keeps
// its separator ("C:\\"), since a bare "C:" names the current folder of C.
void CutToDirectory(char16_t* path);
