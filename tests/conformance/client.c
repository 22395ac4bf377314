/* The probe client's role: a GUI copy of this program at the client path records how the
   launcher started it, into the installation folder, and ends (or waits while the runner holds
   it). It knows its role and its folder from its own module path only. The Wine tests
   (tests/wine) put the same copy at their installations' client paths. */
#include "conformance.h"

int IsClientPath(const wchar_t* modulePath)
{
    return EndsWithNoCase(modulePath, L"\\" CLIENT_RELATIVE);
}

/* 1: the handle value the runner wrote down is open here and reads the marker; 0: it is not;
   -1: no handle was told. */
static int ToldHandleIsOpen(const wchar_t* folder)
{
    wchar_t* path = Join(folder, CLIENT_HANDLE_FILE);
    char* told = ReadWholeFile(path, NULL);
    free(path);
    if (!told)
        return -1;
    HANDLE handle = (HANDLE)(ULONG_PTR)_strtoui64(told, NULL, 16);
    free(told);
    DWORD flags;
    if (!GetHandleInformation(handle, &flags))
        return 0;
    char marker[64] = "";
    DWORD got = 0;
    OVERLAPPED start = {0};
    if (GetFileType(handle) != FILE_TYPE_DISK || !ReadFile(handle, marker, sizeof marker - 1, &got, &start))
        return 0;
    marker[got] = '\0';
    return strcmp(marker, HANDLE_MARKER) == 0;
}

/* A file of its own for each client: appends of clients started together could overwrite
   each other under Wine. */
static void WriteLogLine(const wchar_t* folder, const wchar_t* commandLine)
{
    char* line = HexLogLine(commandLine);
    HANDLE log = INVALID_HANDLE_VALUE;
    for (int attempt = 0; log == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        wchar_t* path = Format(L"%ls" CLIENT_LOG_PREFIX L"%lu-%d.txt", folder, GetCurrentProcessId(), attempt);
        log = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        free(path);
    }
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, line, (DWORD)strlen(line), &written, NULL);
        CloseHandle(log);
    }
    free(line);
}

/* One write of the whole line, so that a reader never sees half of it. */
static void AppendToNamedLog(const wchar_t* commandLine)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(CLIENT_LOG_VARIABLE, path, MAX_PATH);
    if (!length || length >= MAX_PATH)
        return;
    char* line = HexLogLine(commandLine);
    HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(log, line, (DWORD)strlen(line), &written, NULL);
        CloseHandle(log);
    }
    free(line);
}

static void AppendReleased(const wchar_t* recordPath)
{
    HANDLE record = CreateFileW(recordPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (record != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(record, "released=1\n", 11, &written, NULL);
        CloseHandle(record);
    }
}

int RunAsClient(const wchar_t* modulePath)
{
    size_t folderLength = wcslen(modulePath) - wcslen(CLIENT_RELATIVE);
    wchar_t* folder = Duplicate(modulePath);
    folder[folderLength] = L'\0'; /* ends with its backslash */

    const wchar_t* commandLine = GetCommandLineW();
    WriteLogLine(folder, commandLine);
    AppendToNamedLog(commandLine);

    wchar_t* directory = malloc(PATH_CAPACITY * sizeof(wchar_t));
    if (!GetCurrentDirectoryW(PATH_CAPACITY, directory))
        directory[0] = L'\0';
    wchar_t environment[256] = L"";
    GetEnvironmentVariableW(ENVIRONMENT_NAME, environment, 256);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    /* Before the record is opened: a handle of the client's own could take the told value. */
    int handleOpen = ToldHandleIsOpen(folder);

    /* Written aside and moved into place, so that the runner never reads half a record. */
    wchar_t* part = Format(L"%lsclient-record-%lu.part", folder, GetCurrentProcessId());
    wchar_t* recordPath = Join(folder, CLIENT_RECORD_FILE);
    FILE* record = _wfopen(part, L"wb");
    if (record) {
        WriteHexText(record, "command_line", commandLine);
        WriteHexText(record, "module", modulePath);
        WriteHexText(record, "current_directory", directory);
        WriteHexText(record, "environment", environment);
        fprintf(record, "startup_flags=%lu\nshow_window=%u\nposition=%lu,%lu,%lu,%lu\nhandle_open=%d\n",
                startup.dwFlags, startup.wShowWindow, startup.dwX, startup.dwY, startup.dwXSize, startup.dwYSize,
                handleOpen);
        if (fclose(record) == 0)
            MoveFileExW(part, recordPath, MOVEFILE_REPLACE_EXISTING);
    }

    wchar_t* hold = Join(folder, CLIENT_HOLD_FILE);
    if (GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES) {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES) {
                AppendReleased(recordPath);
                break;
            }
            Sleep(20);
        }
    }
    return 0;
}

void FreeClientRecord(ClientRecord* record)
{
    free(record->commandLine);
    free(record->module);
    free(record->directory);
    free(record->environment);
    memset(record, 0, sizeof *record);
}

static void TakeRecordLine(const char* key, char* value, void* context)
{
    ClientRecord* record = context;
    if (strcmp(key, "command_line") == 0)
        record->commandLine = FromHex(value);
    else if (strcmp(key, "module") == 0)
        record->module = FromHex(value);
    else if (strcmp(key, "current_directory") == 0)
        record->directory = FromHex(value);
    else if (strcmp(key, "environment") == 0)
        record->environment = FromHex(value);
    else if (strcmp(key, "startup_flags") == 0)
        record->startupFlags = strtoul(value, NULL, 10);
    else if (strcmp(key, "show_window") == 0)
        record->showWindow = strtoul(value, NULL, 10);
    else if (strcmp(key, "position") == 0)
        sscanf(value, "%lu,%lu,%lu,%lu", &record->position[0], &record->position[1], &record->position[2],
               &record->position[3]);
    else if (strcmp(key, "handle_open") == 0)
        record->handleOpen = atoi(value);
    else if (strcmp(key, "released") == 0)
        record->released = 1;
}

int ReadClientRecord(const wchar_t* path, ClientRecord* record)
{
    memset(record, 0, sizeof *record);
    record->handleOpen = -1;
    char* text = ReadWholeFile(path, NULL);
    if (!text)
        return 0;
    ForEachLine(text, TakeRecordLine, record);
    free(text);
    return record->commandLine != NULL;
}

char* ReadClientLog(const wchar_t* folder)
{
    size_t length = 0;
    char* log = calloc(1, 1);
    wchar_t* pattern = Join(folder, CLIENT_LOG_PREFIX L"*.txt");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    free(pattern);
    if (search == INVALID_HANDLE_VALUE)
        return log;
    do {
        wchar_t* path = Join(folder, found.cFileName);
        size_t size = 0;
        char* lines = ReadWholeFile(path, &size);
        free(path);
        if (lines) {
            log = realloc(log, length + size + 1);
            memcpy(log + length, lines, size + 1);
            length += size;
            free(lines);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return log;
}
