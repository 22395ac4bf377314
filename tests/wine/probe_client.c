/* Stands in for the client: records the command line it was started with.

   ZORVANE_PROBE_RECORD   a file of one key=value line, command_line=, in the
                          hexadecimal UTF-16 form of hex_lines.h, so an unpaired
                          surrogate survives
   ZORVANE_PROBE_LOG      a file to which one line is appended: the command
                          line in the same hexadecimal form */
#include "hex_lines.h"

/* One write of the whole line, so that lines of runs sharing a log do not mix. */
static void AppendToLog(const wchar_t* logPath, const wchar_t* commandLine)
{
    char* line = HexLogLine(commandLine);
    if (!line)
        return;
    HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, line, (DWORD)strlen(line), &written, NULL);
        CloseHandle(log);
    }
    free(line);
}

/* Written aside and moved into place, so that the test never reads half a record. */
static int WriteRecord(const wchar_t* recordPath)
{
    wchar_t partPath[MAX_PATH + 8];
    swprintf(partPath, MAX_PATH + 8, L"%ls.part", recordPath);
    FILE* file = _wfopen(partPath, L"wb");
    if (!file)
        return 0;
    WriteHexText(file, "command_line", GetCommandLineW());
    if (fclose(file) != 0)
        return 0;
    MoveFileExW(partPath, recordPath, MOVEFILE_REPLACE_EXISTING);
    return 1;
}

int wmain(void)
{
    wchar_t logPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"ZORVANE_PROBE_LOG", logPath, MAX_PATH))
        AppendToLog(logPath, GetCommandLineW());

    wchar_t recordPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"ZORVANE_PROBE_RECORD", recordPath, MAX_PATH) && !WriteRecord(recordPath))
        return 4;
    return 0;
}
