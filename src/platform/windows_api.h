#pragma once

// The Windows operations the launcher calls, declared with portable types so
// that the same logic compiles for Windows and for the host tests: text is
// UTF-16 in char16_t, widths are named exactly. On Windows these are the
// kernel32 and user32 imports themselves; on the host a fake defines them.

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define WINDOWS_IMPORT __declspec(dllimport)
#define WINAPI __stdcall
#else
#define WINDOWS_IMPORT
#define WINAPI
#endif

using BOOL = int32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;
using FARPROC = void(WINAPI*)();

constexpr BOOL FALSE = 0;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_ICONERROR = 0x00000010u;
constexpr int SW_SHOWDEFAULT = 10;

struct STARTUPINFOW {
    DWORD cb;
    char16_t* lpReserved;
    char16_t* lpDesktop;
    char16_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    uint8_t* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW must keep the x86-64 Windows layout");

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24, "PROCESS_INFORMATION must keep the x86-64 Windows layout");

extern "C" {

WINDOWS_IMPORT HMODULE WINAPI GetModuleHandleW(const char16_t* moduleName);
WINDOWS_IMPORT FARPROC WINAPI GetProcAddress(HMODULE module, const char* procedureName);
WINDOWS_IMPORT DWORD WINAPI GetModuleFileNameW(HMODULE module, char16_t* fileName, DWORD capacity);
WINDOWS_IMPORT BOOL WINAPI SetCurrentDirectoryW(const char16_t* pathName);
WINDOWS_IMPORT DWORD WINAPI GetFileAttributesW(const char16_t* fileName);
WINDOWS_IMPORT BOOL WINAPI CreateProcessW(const char16_t* applicationName, char16_t* commandLine,
                                          void* processAttributes, void* threadAttributes,
                                          BOOL inheritHandles, DWORD creationFlags, void* environment,
                                          const char16_t* currentDirectory, STARTUPINFOW* startupInfo,
                                          PROCESS_INFORMATION* processInformation);
WINDOWS_IMPORT BOOL WINAPI CloseHandle(HANDLE object);
WINDOWS_IMPORT DWORD WINAPI GetLastError();
WINDOWS_IMPORT HANDLE WINAPI GetProcessHeap();
WINDOWS_IMPORT void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
WINDOWS_IMPORT BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, void* memory);
WINDOWS_IMPORT HWND WINAPI GetActiveWindow();
WINDOWS_IMPORT int WINAPI MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// Used only by the raw entry point.
WINDOWS_IMPORT char16_t* WINAPI GetCommandLineW();
[[noreturn]] WINDOWS_IMPORT void WINAPI ExitProcess(UINT exitCode);

}  // extern "C"
