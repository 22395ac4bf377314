#pragma once

#include <cstddef>

#include "platform/windows_api.h"

// Code units of the module path buffer, the terminator included.
constexpr size_t MODULE_PATH_CAPACITY = 2048;

// Cuts a path in place at its last separator ('\\' or '/'), leaving the folder
// that holds it. A path without a separator stays as it is. A drive root keeps
// its separator ("C:\\"), since a bare "C:" names the current folder of C.
void CutToDirectory(char16_t* path);

// The start-up sequence: makes the process DPI-aware, makes the launcher's own
// folder the current directory, checks that the client is there and starts
// it. Returns the exit code: 0 when the client was created, 1 after one
// message otherwise. Only the tail is used.
int wWinMain(HMODULE instance, HMODULE previousInstance, const char16_t* commandLineTail, int showMode);
