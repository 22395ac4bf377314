/* Stands in for the client: records how it was started, then optionally
   stays alive until the test releases it.

   ZORVANE_PROBE_RECORD   a file of key=value lines; text values are written as
                          hexadecimal UTF-16 code units (4 digits each), so an
                          unpaired surrogate survives
   ZORVANE_PROBE_LOG      a file to which one line is appended: the command
                          line in the same hexadecimal form
   ZORVANE_PROBE_RELEASE  a file to wait for (up to 30 s) before ending */
#include <windows.h>
#include <stdio.h>

typedef LONG(WINAPI* RtlGetVersionFunction)(RTL_OSVERSIONINFOW*);

static void WriteHex(FILE* file, const char* key, const wchar_t* value)
{
    if (!value) {
        fprintf(file, "%s=(null)\n", key);
        return;
    }
    fprintf(file, "%s=", key);
    for (const wchar_t* at = value; *at; ++at)
        fprintf(file, "%04x", (unsigned)*at);
    fputc('\n', file);
}

/* The version the system reports to a program whatever its manifest says. */
static void WriteSystemVersion(FILE* file)
{
    RTL_OSVERSIONINFOW version = {0};
    version.dwOSVersionInfoSize = sizeof version;
    RtlGetVersionFunction getVersion =
        (RtlGetVersionFunction)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    if (getVersion && getVersion(&version) == 0)
        fprintf(file, "os_version=%lu.%lu.%lu\n", version.dwMajorVersion, version.dwMinorVersion,
                version.dwBuildNumber);
}

/* One write of the whole line, so that lines of runs sharing a log do not mix. */
static void AppendToLog(const wchar_t* logPath, const wchar_t* commandLine)
{
    size_t units = wcslen(commandLine);
    char* line = HeapAlloc(GetProcessHeap(), 0, units * 4 + 2);
    if (!line)
        return;
    for (size_t i = 0; i < units; ++i)
        sprintf(line + i * 4, "%04x", (unsigned)commandLine[i]);
    line[units * 4] = '\n';
    HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, line, (DWORD)(units * 4 + 1), &written, NULL);
        CloseHandle(log);
    }
    HeapFree(GetProcessHeap(), 0, line);
}

static int WriteRecord(const wchar_t* recordPath)
{
    wchar_t partPath[MAX_PATH + 8];
    swprintf(partPath, MAX_PATH + 8, L"%ls.part", recordPath);

    wchar_t directory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, directory);
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(NULL, module, MAX_PATH);
    STARTUPINFOW startup;
    GetStartupInfoW(&startup);

    FILE* file = _wfopen(partPath, L"wb");
    if (!file)
        return 0;
    WriteHex(file, "command_line", GetCommandLineW());
    WriteHex(file, "current_directory", directory);
    WriteHex(file, "module", module);
    WriteHex(file, "title", startup.lpTitle);
    fprintf(file, "startup_flags=0x%08lX\n", startup.dwFlags);
    fprintf(file, "show_window=%u\n", startup.wShowWindow);
    fprintf(file, "position=%lu,%lu,%lu,%lu\n", startup.dwX, startup.dwY, startup.dwXSize, startup.dwYSize);
    WriteSystemVersion(file);
    fclose(file);
    MoveFileExW(partPath, recordPath, MOVEFILE_REPLACE_EXISTING);
    return 1;
}

int wmain(void)
{
    wchar_t logPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"ZORVANE_PROBE_LOG", logPath, MAX_PATH))
        AppendToLog(logPath, GetCommandLineW());

    wchar_t recordPath[MAX_PATH] = L"";
    if (GetEnvironmentVariableW(L"ZORVANE_PROBE_RECORD", recordPath, MAX_PATH)) {
        if (!WriteRecord(recordPath))
            return 4;
    }

    /* Held: wait until the release file exists, then note the release. */
    wchar_t releasePath[MAX_PATH];
    if (recordPath[0] && GetEnvironmentVariableW(L"ZORVANE_PROBE_RELEASE", releasePath, MAX_PATH)) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (GetFileAttributesW(releasePath) != INVALID_FILE_ATTRIBUTES) {
                FILE* file = _wfopen(recordPath, L"ab");
                if (file) {
                    fputs("released=1\n", file);
                    fclose(file);
                }
                break;
            }
            Sleep(20);
        }
    }
    return 0;
}
