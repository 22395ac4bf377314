/* The reference for the launcher's command-line tail: an ordinary GUI program
   whose wWinMain gets its lpCmdLine from the mingw-w64 C runtime's start-up
   (linked against msvcrt). Writes to the file ZORVANE_REFERENCE_RECORD:
     command_line=  the whole command line the process got
     tail=          the lpCmdLine wWinMain got
   both in the hexadecimal UTF-16 form of hex_lines.h. */
#include "hex_lines.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLineTail, int show)
{
    (void)instance;
    (void)previous;
    (void)show;
    wchar_t recordPath[MAX_PATH];
    if (!GetEnvironmentVariableW(L"ZORVANE_REFERENCE_RECORD", recordPath, MAX_PATH))
        return 3;
    FILE* record = _wfopen(recordPath, L"wb");
    if (!record)
        return 4;
    WriteHexText(record, "command_line", GetCommandLineW());
    WriteHexText(record, "tail", commandLineTail);
    return fclose(record) == 0 ? 0 : 5;
}
