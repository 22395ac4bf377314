/* Stands in for the client: records how it was started, then optionally
   stays alive until the test releases it. */
#include <windows.h>
#include <stdio.h>

static void WriteUtf8(FILE* file, const char* key, const wchar_t* value)
{
    char buffer[8192];
    if (!value) {
        fprintf(file, "%s=(null)\n", key);
        return;
    }
    int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, NULL, NULL);
    fprintf(file, "%s=%s\n", key, length > 0 ? buffer : "(unconvertible)");
}

int wmain(void)
{
    wchar_t recordPath[MAX_PATH];
    if (!GetEnvironmentVariableW(L"ZORVANE_PROBE_RECORD", recordPath, MAX_PATH))
        return 3;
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
        return 4;
    WriteUtf8(file, "command_line", GetCommandLineW());
    WriteUtf8(file, "current_directory", directory);
    WriteUtf8(file, "module", module);
    WriteUtf8(file, "title", startup.lpTitle);
    fprintf(file, "startup_flags=0x%08lX\n", startup.dwFlags);
    fprintf(file, "show_window=%u\n", startup.wShowWindow);
    fprintf(file, "position=%lu,%lu,%lu,%lu\n", startup.dwX, startup.dwY, startup.dwXSize, startup.dwYSize);
    fclose(file);
    MoveFileExW(partPath, recordPath, MOVEFILE_REPLACE_EXISTING);

    /* Held: wait until the release file exists, then note the release. */
    wchar_t releasePath[MAX_PATH];
    if (GetEnvironmentVariableW(L"ZORVANE_PROBE_RELEASE", releasePath, MAX_PATH)) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (GetFileAttributesW(releasePath) != INVALID_FILE_ATTRIBUTES) {
                file = _wfopen(recordPath, L"ab");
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
