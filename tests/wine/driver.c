/* Runs the launcher many times inside one running prefix (a process creation
   costs about 60 ms there, a start of wine about half a second) and records
   what every run did.

   driver.exe INSTRUCTIONS RESULT
   INSTRUCTIONS: key=value lines, text in the hexadecimal UTF-16 form of hex_lines.h
     mode=tails     for each line, the reference program and then the launcher, both
                    with exactly that line as command line; lanes= lines at a time
     mode=together  one launcher run for each line, all started at the same moment,
                    each from a thread of its own released by one event
     launcher=      the launcher's path, given as application name: a line's program
                    name is free text
     reference=     the reference program's path (tails)
     records=       the folder for the records: reference-N.txt and client-N.txt
                    (client-TAG-N.txt when a tag is given), the log the client (the
                    conformance program's client role) appends its command line to,
                    named by ZORVANE_CLIENT_LOG
     tag=           a part of the client logs' names, so that a rerun gets new logs
     line=          a command line (repeated, in order)
   A creation of the driver's own that Wine refuses with its internal error 1359 is
   made again (wine_internal_error.h), and counted: start_retries. Every wait is
   bounded: a run still going after 20 s (tails) or 60 s after the release
   (together) is ended and marked timed_out. At the end the driver waits (up to 30 s) until no Zorvane.exe runs. */
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <string.h>
#include <wchar.h>
#include "hex_lines.h"
#include "message_boxes.h"
#include "wine_internal_error.h"

#define MAX_LINES 100000

enum { PENDING, STARTED, START_FAILED, FINISHED };

typedef struct {
    const wchar_t* application;
    const wchar_t* commandLine;
    wchar_t* environment;
    PROCESS_INFORMATION process;
    volatile LONG state;
    DWORD startError;
    int startRetries;
    DWORD exitCode;
    int timedOut;
    BoxAnswers boxes;
} Run;

typedef struct {
    char* data;
    size_t length, capacity;
} Text;

static struct {
    char mode[16];
    wchar_t* launcher;
    wchar_t* reference;
    wchar_t* records;
    wchar_t* tag;
    int lanes;
    wchar_t** lines;
    int lineCount;
    int bad;
} instructions;

static const wchar_t* baseEnvironment;

static void TakeInstruction(const char* key, char* value, void* context)
{
    (void)context;
    wchar_t** text = NULL;
    if (strcmp(key, "mode") == 0)
        snprintf(instructions.mode, sizeof instructions.mode, "%s", value);
    else if (strcmp(key, "lanes") == 0)
        instructions.lanes = atoi(value);
    else if (strcmp(key, "launcher") == 0)
        text = &instructions.launcher;
    else if (strcmp(key, "reference") == 0)
        text = &instructions.reference;
    else if (strcmp(key, "records") == 0)
        text = &instructions.records;
    else if (strcmp(key, "tag") == 0)
        text = &instructions.tag;
    else if (strcmp(key, "line") == 0 && instructions.lineCount < MAX_LINES)
        text = &instructions.lines[instructions.lineCount++];
    if (text && !(*text = FromHex(value)))
        instructions.bad = 1;
}

static void Append(Text* text, const char* bytes, size_t length)
{
    if (text->length + length + 1 > text->capacity) {
        size_t capacity = text->capacity ? text->capacity : 4096;
        while (capacity < text->length + length + 1)
            capacity *= 2;
        text->data = realloc(text->data, capacity);
        text->capacity = capacity;
    }
    memcpy(text->data + text->length, bytes, length);
    text->length += length;
    text->data[text->length] = '\0';
}

static void AppendNumber(Text* text, const char* key, long long value)
{
    char line[96];
    int length = snprintf(line, sizeof line, "%s=%lld\n", key, value);
    Append(text, line, (size_t)length);
}

/* key=hex as a line; hex is freed. */
static void AppendHexLine(Text* text, const char* key, char* hex)
{
    Append(text, key, strlen(key));
    Append(text, "=", 1);
    if (hex)
        Append(text, hex, strlen(hex));
    Append(text, "\n", 1);
    free(hex);
}

static wchar_t* RecordPath(const wchar_t* kind, int index)
{
    size_t capacity = wcslen(instructions.records) + 64 + (instructions.tag ? wcslen(instructions.tag) : 0);
    wchar_t* path = malloc(capacity * sizeof(wchar_t));
    if (instructions.tag && wcscmp(kind, L"reference") != 0)
        swprintf(path, capacity, L"%ls\\%ls-%ls-%d.txt", instructions.records, kind, instructions.tag, index);
    else
        swprintf(path, capacity, L"%ls\\%ls-%d.txt", instructions.records, kind, index);
    return path;
}

/* The driver's own environment with one variable more (and no other ZORVANE_ ones). */
static wchar_t* EnvironmentWith(const wchar_t* name, const wchar_t* value)
{
    size_t baseLength = 0;
    for (const wchar_t* entry = baseEnvironment; *entry; entry += wcslen(entry) + 1)
        baseLength += wcslen(entry) + 1;
    size_t capacity = baseLength + wcslen(name) + wcslen(value) + 3;
    wchar_t* block = malloc(capacity * sizeof(wchar_t));
    wchar_t* end = block;
    for (const wchar_t* entry = baseEnvironment; *entry; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, L"ZORVANE_", 8) == 0)
            continue;
        wcscpy(end, entry);
        end += wcslen(entry) + 1;
    }
    end += swprintf(end, capacity - (size_t)(end - block), L"%ls=%ls", name, value) + 1;
    *end = L'\0';
    return block;
}

static void StartRun(Run* run)
{
    for (;;) {
        wchar_t* commandLine = _wcsdup(run->commandLine);
        STARTUPINFOW startup = {0};
        startup.cb = sizeof startup;
        BOOL created = CreateProcessW(run->application, commandLine, NULL, NULL, FALSE,
                                      CREATE_UNICODE_ENVIRONMENT, run->environment, NULL, &startup, &run->process);
        DWORD error = created ? 0 : GetLastError();
        free(commandLine);
        if (created) {
            run->boxes.processId = run->process.dwProcessId;
            InterlockedExchange(&run->state, STARTED);
            return;
        }
        if (error != WINE_INTERNAL_ERROR || run->startRetries >= WINE_INTERNAL_ERROR_RERUNS) {
            run->startError = error;
            InterlockedExchange(&run->state, START_FAILED);
            return;
        }
        ++run->startRetries;
        Sleep(50);
    }
}

typedef struct {
    Run** runs;
    int count;
} RunList;

/* Answers a box of a run that is still going (message_boxes.h). */
static BOOL CALLBACK HandleBox(HWND window, LPARAM parameter)
{
    RunList* list = (RunList*)parameter;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    Run* run = NULL;
    for (int i = 0; i < list->count && !run; ++i)
        if (list->runs[i]->state == STARTED && list->runs[i]->process.dwProcessId == owner)
            run = list->runs[i];
    if (run)
        AnswerBox(window, &run->boxes);
    return TRUE;
}

/* Waits until every run has ended or failed to start, pressing their boxes;
   ends what still runs at the deadline. */
static void WaitRuns(Run** runs, int count, DWORD timeout)
{
    RunList list = {runs, count};
    ULONGLONG deadline = GetTickCount64() + timeout;
    ULONGLONG nextBoxLook = 0;
    for (;;) {
        HANDLE waiting[MAXIMUM_WAIT_OBJECTS];
        Run* waitingRuns[MAXIMUM_WAIT_OBJECTS];
        int waitingCount = 0, unfinished = 0;
        for (int i = 0; i < count; ++i) {
            LONG state = runs[i]->state;
            if (state == PENDING || state == STARTED)
                ++unfinished;
            if (state == STARTED && waitingCount < MAXIMUM_WAIT_OBJECTS) {
                waitingRuns[waitingCount] = runs[i];
                waiting[waitingCount++] = runs[i]->process.hProcess;
            }
        }
        if (!unfinished)
            return;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        if (now >= nextBoxLook) {
            EnumWindows(HandleBox, (LPARAM)&list);
            nextBoxLook = now + 40;
        }
        DWORD signalled = waitingCount ? WaitForMultipleObjects((DWORD)waitingCount, waiting, FALSE, 10) : WAIT_TIMEOUT;
        if (!waitingCount)
            Sleep(5);
        if (signalled < WAIT_OBJECT_0 + (DWORD)waitingCount) {
            Run* run = waitingRuns[signalled - WAIT_OBJECT_0];
            GetExitCodeProcess(run->process.hProcess, &run->exitCode);
            run->state = FINISHED;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (runs[i]->state != STARTED)
            continue;
        TerminateProcess(runs[i]->process.hProcess, 99);
        WaitForSingleObject(runs[i]->process.hProcess, 5000);
        GetExitCodeProcess(runs[i]->process.hProcess, &runs[i]->exitCode);
        runs[i]->timedOut = 1;
        runs[i]->state = FINISHED;
    }
}

static void CloseRun(Run* run)
{
    if (run->process.hProcess) {
        CloseHandle(run->process.hProcess);
        CloseHandle(run->process.hThread);
    }
    free(run->environment);
}

static void AppendRun(Text* text, const char* prefix, const Run* run)
{
    char key[64];
    snprintf(key, sizeof key, "%sstart_error", prefix);
    AppendNumber(text, key, run->startError);
    snprintf(key, sizeof key, "%sstart_retries", prefix);
    AppendNumber(text, key, run->startRetries);
    snprintf(key, sizeof key, "%sexit_code", prefix);
    AppendNumber(text, key, run->state == FINISHED ? (long long)run->exitCode : -1);
    snprintf(key, sizeof key, "%stimed_out", prefix);
    AppendNumber(text, key, run->timedOut);
    snprintf(key, sizeof key, "%sboxes", prefix);
    AppendNumber(text, key, run->boxes.count);
    for (int i = 0; i < run->boxes.count && i < NOTED_BOXES; ++i) {
        snprintf(key, sizeof key, "%sbox_caption", prefix);
        AppendHexLine(text, key, HexOfBytes(run->boxes.noted[i].caption));
        snprintf(key, sizeof key, "%sbox_text", prefix);
        AppendHexLine(text, key, HexOfBytes(run->boxes.noted[i].text));
    }
}

static void AppendArguments(Text* text, const char* key, const wchar_t* commandLine)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(commandLine, &count);
    char countKey[64];
    snprintf(countKey, sizeof countKey, "%s_count", key);
    AppendNumber(text, countKey, arguments ? count : -1);
    for (int i = 0; arguments && i < count; ++i)
        AppendHexLine(text, key, HexOfText(arguments[i]));
    LocalFree(arguments);
}

/* The first line the probe client appended to its log, waiting up to timeout
   for a whole line; NULL when none came. Sets lines to the number of lines. */
static wchar_t* ReadClientLine(const wchar_t* path, DWORD timeout, int* lines)
{
    ULONGLONG deadline = GetTickCount64() + timeout;
    *lines = 0;
    for (;;) {
        char* data = ReadWholeFile(path, NULL);
        size_t length = data ? strlen(data) : 0;
        if (length && data[length - 1] == '\n') {
            for (size_t i = 0; i < length; ++i)
                *lines += data[i] == '\n';
            *strchr(data, '\n') = '\0';
            wchar_t* line = FromHex(data);
            free(data);
            return line;
        }
        free(data);
        if (GetTickCount64() >= deadline)
            return NULL;
        Sleep(5);
    }
}

static int ClientsRunning(void)
{
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {0};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        count += _wcsicmp(entry.szExeFile, L"Zorvane.exe") == 0;
    CloseHandle(snapshot);
    return count;
}

static int WaitForClients(DWORD timeout)
{
    ULONGLONG deadline = GetTickCount64() + timeout;
    int running;
    while ((running = ClientsRunning()) && GetTickCount64() < deadline)
        Sleep(20);
    return running;
}

/* tails mode: one lane's share of the lines */
typedef struct {
    int lane;
    Text* results;
} Lane;

/* The reference's lines, already in the exchange format, named as the reference's. */
static void TakeReferenceLine(const char* key, char* value, void* context)
{
    Text* text = context;
    if (strcmp(key, "command_line") != 0 && strcmp(key, "tail") != 0)
        return;
    Append(text, "reference_", 10);
    Append(text, key, strlen(key));
    Append(text, "=", 1);
    Append(text, value, strlen(value));
    Append(text, "\n", 1);
}

static void RunTailCase(int index, Text* text)
{
    const wchar_t* line = instructions.lines[index];
    AppendNumber(text, "case", index);
    wchar_t* referencePath = RecordPath(L"reference", index);
    wchar_t* clientPath = RecordPath(L"client", index);
    Run reference = {0}, launcher = {0};
    reference.application = instructions.reference;
    reference.commandLine = line;
    reference.environment = EnvironmentWith(L"ZORVANE_REFERENCE_RECORD", referencePath);
    launcher.application = instructions.launcher;
    launcher.commandLine = line;
    launcher.environment = EnvironmentWith(L"ZORVANE_CLIENT_LOG", clientPath);
    StartRun(&reference);
    StartRun(&launcher);
    Run* runs[] = {&reference, &launcher};
    WaitRuns(runs, 2, 20000);
    AppendRun(text, "reference_", &reference);
    char* record = ReadWholeFile(referencePath, NULL);
    if (record)
        ForEachLine(record, TakeReferenceLine, text);
    free(record);
    AppendRun(text, "", &launcher);
    int lines = 0;
    wchar_t* clientLine =
        launcher.state == FINISHED && launcher.exitCode == 0 ? ReadClientLine(clientPath, 10000, &lines) : NULL;
    AppendNumber(text, "client_lines", lines);
    AppendArguments(text, "launcher_argument", line);
    if (clientLine) {
        AppendHexLine(text, "client_line", HexOfText(clientLine));
        AppendArguments(text, "client_argument", clientLine);
    }
    free(clientLine);
    free(clientPath);
    free(referencePath);
    CloseRun(&reference);
    CloseRun(&launcher);
}

static DWORD WINAPI RunLane(void* parameter)
{
    Lane* lane = parameter;
    for (int i = lane->lane; i < instructions.lineCount; i += instructions.lanes)
        RunTailCase(i, &lane->results[i]);
    return 0;
}

static int RunTails(FILE* result)
{
    if (!instructions.reference || instructions.lanes < 1 || instructions.lanes > 64)
        return 81;
    Text* results = calloc((size_t)instructions.lineCount + 1, sizeof(Text));
    Lane lanes[64];
    HANDLE threads[64];
    for (int i = 0; i < instructions.lanes; ++i) {
        lanes[i].lane = i;
        lanes[i].results = results;
        threads[i] = CreateThread(NULL, 0, RunLane, &lanes[i], 0, NULL);
    }
    /* Each case is bounded (two runs of at most 20 s, 10 s for the client's log),
       and so is the whole. */
    DWORD bound = (DWORD)(instructions.lineCount / instructions.lanes + 1) * 35000;
    int stuck = WaitForMultipleObjects((DWORD)instructions.lanes, threads, TRUE, bound) != WAIT_OBJECT_0;
    for (int i = 0; i < instructions.lineCount; ++i)
        if (results[i].data)
            fputs(results[i].data, result);
    fprintf(result, "lanes_stuck=%d\n", stuck);
    fprintf(result, "clients_left=%d\n", WaitForClients(30000));
    return 0;
}

/* together mode */
static HANDLE releaseEvent;
static volatile LONG readyThreads;

static DWORD WINAPI RunWhenReleased(void* parameter)
{
    InterlockedIncrement(&readyThreads);
    if (WaitForSingleObject(releaseEvent, 60000) == WAIT_OBJECT_0)
        StartRun(parameter);
    else
        InterlockedExchange(&((Run*)parameter)->state, START_FAILED);
    return 0;
}

static int RunTogether(FILE* result)
{
    int count = instructions.lineCount;
    Run* runs = calloc((size_t)count, sizeof(Run));
    Run** list = calloc((size_t)count, sizeof(Run*));
    HANDLE* threads = calloc((size_t)count, sizeof(HANDLE));
    releaseEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (int i = 0; i < count; ++i) {
        wchar_t* clientPath = RecordPath(L"client", i);
        runs[i].application = instructions.launcher;
        runs[i].commandLine = instructions.lines[i];
        runs[i].environment = EnvironmentWith(L"ZORVANE_CLIENT_LOG", clientPath);
        free(clientPath);
        list[i] = &runs[i];
        threads[i] = CreateThread(NULL, 256 * 1024, RunWhenReleased, &runs[i], STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    }
    ULONGLONG deadline = GetTickCount64() + 30000;
    while (readyThreads < count && GetTickCount64() < deadline)
        Sleep(1);
    ULONGLONG released = GetTickCount64();
    SetEvent(releaseEvent);
    WaitRuns(list, count, 60000);
    ULONGLONG ended = GetTickCount64();
    int stuck = 0;
    for (int i = 0; i < count; ++i)
        stuck += WaitForSingleObject(threads[i], 5000) != WAIT_OBJECT_0;
    for (int i = 0; i < count; ++i) {
        Text text = {0};
        AppendNumber(&text, "run", i);
        AppendRun(&text, "", &runs[i]);
        fputs(text.data, result);
        free(text.data);
    }
    fprintf(result, "ready=%ld\nthreads_stuck=%d\nrun_ms=%llu\n", readyThreads, stuck, ended - released);
    fprintf(result, "clients_left=%d\n", WaitForClients(30000));
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 90;
    char* text = ReadWholeFile(argv[1], NULL);
    if (!text)
        return 91;
    instructions.lines = calloc(MAX_LINES, sizeof(wchar_t*));
    ForEachLine(text, TakeInstruction, NULL);
    free(text);
    if (instructions.bad || !instructions.launcher || !instructions.records)
        return 92;
    baseEnvironment = GetEnvironmentStringsW();
    FILE* result = _wfopen(argv[2], L"wb");
    if (!result)
        return 93;
    int code = strcmp(instructions.mode, "tails") == 0      ? RunTails(result)
               : strcmp(instructions.mode, "together") == 0 ? RunTogether(result)
                                                            : 94;
    fputs("end=1\n", result);
    fclose(result);
    return code;
}
