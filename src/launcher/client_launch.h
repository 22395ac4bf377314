#pragma once

#include <stddef.h>

// Closes the quoted client path, then the switch the client expects.
inline constexpr char16_t LAUNCH_SWITCH[] = u"\" -launch";

constexpr size_t LAUNCH_SWITCH_LENGTH = sizeof(LAUNCH_SWITCH) / sizeof(char16_t) - 1;

// "\"_retail_\\x86_64\\Zorvane.exe\" -launch", then a blank and the tail when
// the tail is present and not empty. The result is a heap buffer of exactly
// that size, owned by the caller (ReleaseClientCommandLine); null when no
// memory could be had.
char16_t* BuildClientCommandLine(const char16_t* tail);
void ReleaseClientCommandLine(char16_t* commandLine);

// Starts the client from launcherDirectory, which also becomes its working
// directory, with the command line above. Does not wait for it. On failure
// shows the reason and returns false.
bool LaunchClient(const char16_t* tail, const char16_t* launcherDirectory);
