#pragma once

// A scripted stand-in for the Windows operations: each test sets the answers,
// runs the launcher's code and reads back the calls it made, in order.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_api.h"

struct FakeWindows {
    // Answers.
    bool user32Loaded = true;
    bool dpiFunctionPresent = true;
    std::u16string modulePath = u"C:\\Games\\Z\\Zorvane Launcher.exe";
    bool moduleFileNameFails = false;
    DWORD moduleFileNameError = 0;
    bool currentDirectoryRefused = false;
    DWORD currentDirectoryError = 0;
    DWORD clientAttributes = 0x20;
    bool heapExhausted = false;
    bool creationRefused = false;
    DWORD creationError = 0;
    HWND activeWindow = nullptr;

    // What the launcher did: one readable line per call.
    std::vector<std::string> calls;
    std::vector<std::string> messages;  // the bytes each box showed
    std::u16string createdApplicationName;
    std::u16string createdCommandLine;
    std::u16string createdDirectory;
    STARTUPINFOW createdStartupInfo = {};
    int liveAllocations = 0;
};

// Handles the fake hands out, so that calls can name them.
extern char fakeUser32;
extern char fakeOwnModule;
extern char fakeHeap;
extern char fakeProcess;
extern char fakeThread;
extern char fakeOwnerWindow;

// The fake every operation answers from; each test starts a new one.
FakeWindows& Fake();
void ResetFake();

// UTF-16 text as UTF-8, for readable expectations.
std::string Narrow(const std::u16string& text);
