// The least a launcher can do: start the client from the current folder with
// the launcher's command line, close both handles and exit. The benchmark
// measures the launcher against it. Built twice: with a message box on
// failure (so user32 is really imported) and the launcher's manifest, and with
// kernel32 alone and no manifest.

#include "runtime/command_line.h"
#include "platform/windows_api.h"

namespace {

constexpr char16_t CLIENT_PATH[] = u"_retail_\\x86_64\\Zorvane.exe";
constexpr char16_t CLIENT_COMMAND[] = u"\"_retail_\\x86_64\\Zorvane.exe\" -launch";

// Any tail fits: a Windows command line holds at most 32,767 characters.
char16_t commandLine[sizeof(CLIENT_COMMAND) / sizeof(char16_t) + 1 + 32768];
constexpr size_t COMMAND_LINE_CAPACITY = sizeof(commandLine) / sizeof(char16_t);

char16_t* Append(char16_t* end, const char16_t* text)
{
    while (*text && end < commandLine + COMMAND_LINE_CAPACITY - 1)
        *end++ = *text++;
    return end;
}

}  // namespace

extern "C" [[noreturn]] void FloorEntry()
{
    const char16_t* tail = SkipProgramName(GetCommandLineW());
    char16_t* end = Append(commandLine, CLIENT_COMMAND);
    if (*tail) {
        *end++ = u' ';
        end = Append(end, tail);
    }
    *end = u'\0';

    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    PROCESS_INFORMATION processInformation = {};
    // A relative application name is completed from the current folder, never searched for.
    if (!CreateProcessW(CLIENT_PATH, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startupInfo,
                        &processInformation)) {
#ifdef FLOOR_REPORTS_IN_A_BOX
        MessageBoxA(nullptr, "Create process failed.", "Error", MB_OK | MB_ICONERROR);
#endif
        ExitProcess(1);
    }
    CloseHandle(processInformation.hProcess);
    CloseHandle(processInformation.hThread);
    ExitProcess(0);
}
