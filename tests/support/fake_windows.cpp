#include "fake_windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Only the addresses of these objects matter: they serve as handles that HandleName can tell
// apart.
char fakeUser32;
char fakeOwnModule;
char fakeHeap;
char fakeProcess;
char fakeThread;
char fakeOwnerWindow;

namespace {

FakeWindows fake;
DWORD lastError = 0;

// Also used for pointers that are no handles, such as the process attributes; anything but null
// then reads "unknown handle" and fails the comparison.
std::string HandleName(const void* handle)
{
    if (!handle)
        return "null";
    if (handle == &fakeUser32)
        return "user32";
    if (handle == &fakeOwnModule)
        return "own module";
    if (handle == &fakeHeap)
        return "heap";
    if (handle == &fakeProcess)
        return "process";
    if (handle == &fakeThread)
        return "thread";
    if (handle == &fakeOwnerWindow)
        return "owner window";
    return "unknown handle";
}

std::string Text(const char16_t* text)
{
    return text ? Narrow(text) : "null";
}

void Record(std::string call)
{
    fake.calls.push_back(std::move(call));
}

// Reached only through the pointer that GetProcAddress returns, as the launcher looks the function
// up at run time.
BOOL WINAPI FakeSetProcessDpiAware()
{
    Record("SetProcessDPIAware()");
    return 1;
}

}  // namespace

FakeWindows& Fake()
{
    return fake;
}

// Assigns to the same object, so a reference from Fake() stays valid. Blocks still held are not
// freed, only their count is lost, so liveAllocations must be checked before a reset.
void ResetFake()
{
    fake = FakeWindows{};
    lastError = 0;
}

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    // Writes UTF-8, each unit by itself: 0x00F1 is below 0x800 and becomes C3 B1, 0x20AC becomes
    // E2 82 AC.
    for (char16_t unit : text) {
        if (unit < 0x80) {
            narrow += static_cast<char>(unit);
        } else if (unit < 0x800) {
            narrow += static_cast<char>(0xC0 | (unit >> 6));
            narrow += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            narrow += static_cast<char>(0xE0 | (unit >> 12));
            narrow += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return narrow;
}

extern "C" {

HMODULE WINAPI GetModuleHandleW(const char16_t* moduleName)
{
    Record("GetModuleHandleW(" + Text(moduleName) + ")");
    if (!moduleName)
        return &fakeOwnModule;
    // The name must match exactly, including case.
    return fake.user32Loaded && std::u16string(moduleName) == u"user32.dll" ? &fakeUser32 : nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, const char* procedureName)
{
    Record("GetProcAddress(" + HandleName(module) + ", " + procedureName + ")");
    if (module == &fakeUser32 && fake.dpiFunctionPresent && std::string(procedureName) == "SetProcessDPIAware")
        return reinterpret_cast<FARPROC>(&FakeSetProcessDpiAware);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, char16_t* fileName, DWORD capacity)
{
    Record("GetModuleFileNameW(" + HandleName(module) + ", " + std::to_string(capacity) + ")");
    if (fake.moduleFileNameFails) {
        lastError = fake.moduleFileNameError;
        return 0;
    }
    // As Wine does: a path that does not fit fills the whole buffer and is
    // left without a terminator (Windows terminates it), so that reading such
    // a buffer as text runs past it and the address sanitizer stops the test.
    size_t length = fake.modulePath.size();
    // Equal length is already too long, because the terminator needs a unit: 2047 units fit a
    // capacity of 2048, 2048 do not.
    if (length >= capacity) {
        memcpy(fileName, fake.modulePath.data(), capacity * sizeof(char16_t));
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return capacity;
    }
    // Copies the terminator too, but the length returned leaves it out, as on Windows.
    memcpy(fileName, fake.modulePath.c_str(), (length + 1) * sizeof(char16_t));
    return static_cast<DWORD>(length);
}

// The host's own directory does not change; later relative paths are only recorded as text.
BOOL WINAPI SetCurrentDirectoryW(const char16_t* pathName)
{
    Record("SetCurrentDirectoryW(" + Text(pathName) + ")");
    if (fake.currentDirectoryRefused) {
        lastError = fake.currentDirectoryError;
        return 0;
    }
    return 1;
}

DWORD WINAPI GetFileAttributesW(const char16_t* fileName)
{
    Record("GetFileAttributesW(" + Text(fileName) + ")");
    // The error code is set only for a missing file. The answer depends on the field alone, not on
    // the name asked for.
    if (fake.clientAttributes == INVALID_FILE_ATTRIBUTES)
        lastError = 2;
    return fake.clientAttributes;
}

BOOL WINAPI CreateProcessW(const char16_t* applicationName, char16_t* commandLine, void* processAttributes,
                           void* threadAttributes, BOOL inheritHandles, DWORD creationFlags, void* environment,
                           const char16_t* currentDirectory, STARTUPINFOW* startupInfo,
                           PROCESS_INFORMATION* processInformation)
{
    Record("CreateProcessW(" + Text(applicationName) + ", " + Text(commandLine) + ", " +
           HandleName(processAttributes) + ", " + HandleName(threadAttributes) + ", " +
           std::to_string(inheritHandles) + ", " + std::to_string(creationFlags) + ", " +
           HandleName(environment) + ", " + Text(currentDirectory) + ")");
    // Copies, because the launcher frees the command line after the call. They are taken before
    // the refusal below, so filled fields do not prove that a process was started.
    fake.createdApplicationName = applicationName ? applicationName : u"";
    fake.createdCommandLine = commandLine ? commandLine : u"";
    fake.createdDirectory = currentDirectory ? currentDirectory : u"";
    fake.createdStartupInfo = *startupInfo;
    if (fake.creationRefused) {
        lastError = fake.creationError;
        return 0;
    }
    *processInformation = PROCESS_INFORMATION{&fakeProcess, &fakeThread, 100, 101};
    return 1;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    Record("CloseHandle(" + HandleName(object) + ")");
    return 1;
}

// Recorded like the others, so that tests can see when the launcher reads the code; reading does
// not clear it.
DWORD WINAPI GetLastError()
{
    Record("GetLastError()");
    return lastError;
}

// Not recorded, so the expected call lists do not contain it.
HANDLE WINAPI GetProcessHeap()
{
    return &fakeHeap;
}

void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, size_t bytes)
{
    Record("HeapAlloc(" + HandleName(heap) + ", " + std::to_string(flags) + ", " + std::to_string(bytes) + ")");
    // A refused request is recorded but not counted as live, and leaves the last error as it was.
    if (fake.heapExhausted)
        return nullptr;
    ++fake.liveAllocations;
    // A block of exactly the size asked for lets the address sanitizer catch a write past its end.
    return malloc(bytes);
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, void* memory)
{
    Record("HeapFree(" + HandleName(heap) + ", " + std::to_string(flags) + ")");
    // Every call lowers the count, so a block freed twice or never leaves it off zero.
    --fake.liveAllocations;
    free(memory);
    return 1;
}

HWND WINAPI GetActiveWindow()
{
    Record("GetActiveWindow()");
    return fake.activeWindow;
}

int WINAPI MessageBoxA(HWND owner, const char* text, const char* caption, UINT type)
{
    char style[16];
    snprintf(style, sizeof style, "0x%02X", static_cast<unsigned>(type));
    Record("MessageBoxA(" + HandleName(owner) + ", " + caption + ", " + style + ")");
    // The text is kept apart from the call record, which is why one ERROR_BOX list fits every
    // message.
    fake.messages.push_back(text);
    return 1;
}

}  // extern "C"
