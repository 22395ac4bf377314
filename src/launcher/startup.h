#pragma once

#include "platform/windows_api.h"

// The start-up sequence: makes the process DPI-aware, makes the launcher's own
// folder the current directory, checks that the client is there and starts
// it. Returns the exit code: 0 when the client was created, 1 after one
// message otherwise. Only the tail is used.
int wWinMain(HMODULE instance, HMODULE previousInstance, const char16_t* commandLineTail, int showMode);
