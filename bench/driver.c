/* Times programs under Wine, each run from CreateProcessW to the program's
   exit, one run at a time, in rounds over all programs: round R starts at
   program R mod N and goes on in list order, so each program takes each
   place in the round equally often.

   driver.exe INSTRUCTIONS  -- a UTF-8 file of lines:
     warmup=N     rounds run first and not recorded
     rounds=N     rounds recorded
     result=PATH  where the timings go
     program=NAME<TAB>APPLICATION<TAB>COMMAND LINE<TAB>FOLDER (the working directory)
   The result has "frequency=" (of QueryPerformanceCounter), then one line per
   recorded run: "run=ROUND<TAB>NAME<TAB>TICKS<TAB>PROCESSES<TAB>EXIT CODE",
   PROCESSES counting every process the run created, the program included.
   A run fails when its program exits with another code than 0, starts no
   client or is still running after the wait limit; its round is then run
   again, and a "failed=ROUND<TAB>NAME<TAB>PROCESSES<TAB>EXIT CODE<TAB>TIMED OUT"
   line tells. After MAX_FAILED_ROUNDS of them, or when the driver itself
   cannot start a run (creating the job, the process, or putting the process in
   the job failed), it writes "error=" naming what failed and exits with 1.
   A creation that Wine refuses with its internal error 1359 is made again first
   (tests/support/wine_internal_error.h), the run timed
   from the creation that succeeded, and a "retried=ROUND<TAB>NAME<TAB>TIMES"
   line tells.

   Each run's processes share a job, and the next run starts once that job is
   empty: what a program started has ended too, so no run overlaps the next.
   The driver is a GUI program, as a shell is: a console program it starts
   gets a console of its own. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "wine_internal_error.h"

#define MAX_PROGRAMS 8
#define LINE_CAPACITY 8192
#define WAIT_LIMIT_MS 10000
#define MAX_FAILED_ROUNDS 10

typedef struct {
    wchar_t* name;
    wchar_t* application;
    wchar_t* commandLine;
    wchar_t* folder;
} Program;

typedef struct {
    int round;
    int program;
    LONGLONG ticks;
    DWORD processes;
    DWORD exitCode;
    BOOL timedOut;
    int startRetries;
} Run;

static wchar_t* Widen(const char* text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
    wchar_t* wide = malloc(length * sizeof(wchar_t));
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length);
    return wide;
}

/* Splits "NAME<TAB>APPLICATION<TAB>COMMAND LINE<TAB>FOLDER" in place. */
static BOOL ParseProgram(char* value, Program* program)
{
    char* fields[4];
    for (int i = 0; i < 4; ++i) {
        fields[i] = value;
        value = strchr(value, '\t');
        if (i < 3) {
            if (!value)
                return FALSE;
            *value++ = '\0';
        }
    }
    program->name = Widen(fields[0]);
    program->application = Widen(fields[1]);
    program->commandLine = Widen(fields[2]);
    program->folder = Widen(fields[3]);
    return TRUE;
}

/* Waits for the message that the job's last process has ended. */
static BOOL WaitUntilJobIsEmpty(HANDLE port, ULONG_PTR key)
{
    DWORD message;
    ULONG_PTR messageKey;
    LPOVERLAPPED detail;
    while (GetQueuedCompletionStatus(port, &message, &messageKey, &detail, WAIT_LIMIT_MS))
        if (messageKey == key && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
            return TRUE;
    return FALSE;
}

/* One run of program, waiting until every process of it has ended. Returns
   FALSE, with the reason in error, when the run could not be started. */
static BOOL RunOnce(const Program* program, HANDLE port, ULONG_PTR key, Run* run, char* error, size_t errorSize)
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {(PVOID)key, port};
    if (!job || !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                         sizeof association)) {
        snprintf(error, errorSize, "job setup failed with %lu", GetLastError());
        return FALSE;
    }
    /* CreateProcessW may write to the command line. */
    wchar_t* commandLine = _wcsdup(program->commandLine);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {0};
    LARGE_INTEGER start, end;

    BOOL created;
    DWORD failure;
    for (;;) {
        QueryPerformanceCounter(&start);
        /* Suspended until it is in the job, so that whatever it starts is in the job too. */
        created = CreateProcessW(program->application, commandLine, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL,
                                 program->folder, &startup, &process);
        failure = created ? 0 : GetLastError();
        if (created || failure != WINE_INTERNAL_ERROR || run->startRetries == WINE_INTERNAL_ERROR_RERUNS)
            break;
        ++run->startRetries;
        Sleep(50);
    }
    /* Outside the job neither its processes nor its end could be seen: no run. */
    BOOL assigned = created && AssignProcessToJobObject(job, process.hProcess);
    if (created && !assigned) {
        failure = GetLastError();
        TerminateProcess(process.hProcess, 99);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (assigned) {
        ResumeThread(process.hThread);
        WaitForSingleObject(process.hProcess, WAIT_LIMIT_MS);
    }
    QueryPerformanceCounter(&end);
    free(commandLine);
    if (!assigned) {
        snprintf(error, errorSize, "%s failed with %lu", created ? "AssignProcessToJobObject" : "CreateProcessW",
                 failure);
        CloseHandle(job);
        return FALSE;
    }

    run->timedOut = !WaitUntilJobIsEmpty(port, key);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {0};
    QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, NULL);
    run->ticks = end.QuadPart - start.QuadPart;
    run->processes = accounting.TotalProcesses;
    run->exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &run->exitCode);
    if (run->timedOut) {
        /* A program showing a box, say: end it and all it started before the next run. */
        TerminateJobObject(job, 99);
        WaitUntilJobIsEmpty(port, key);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(job);
    return TRUE;
}

static BOOL RunFailed(const Run* run)
{
    return run->timedOut || run->exitCode != 0 || run->processes < 2;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 90;
    FILE* instructions = _wfopen(argv[1], L"rb");
    if (!instructions)
        return 91;
    Program programs[MAX_PROGRAMS];
    int programCount = 0;
    int warmup = 0;
    int rounds = 0;
    wchar_t* resultPath = NULL;
    static char line[LINE_CAPACITY];
    while (fgets(line, sizeof line, instructions)) {
        line[strcspn(line, "\r\n")] = '\0';
        char* value = strchr(line, '=');
        if (!value)
            continue;
        *value++ = '\0';
        if (strcmp(line, "warmup") == 0)
            warmup = atoi(value);
        else if (strcmp(line, "rounds") == 0)
            rounds = atoi(value);
        else if (strcmp(line, "result") == 0)
            resultPath = Widen(value);
        else if (strcmp(line, "program") == 0 && programCount < MAX_PROGRAMS &&
                 ParseProgram(value, &programs[programCount]))
            ++programCount;
    }
    fclose(instructions);
    if (!resultPath || programCount == 0 || rounds <= 0)
        return 92;
    FILE* result = _wfopen(resultPath, L"wb");
    if (!result)
        return 93;

    /* The first window a process asks for starts Wine's desktop process: let
       it start now, outside every job, rather than inside the first run. */
    GetDesktopWindow();

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    Run* runs = calloc((size_t)rounds * programCount, sizeof(Run));
    Run* roundRuns = calloc(programCount, sizeof(Run));
    int recorded = 0;
    int failedRounds = 0;
    char error[256] = "";
    ULONG_PTR key = 0;
    for (int round = -warmup; round < rounds && !error[0];) {
        BOOL roundFailed = FALSE;
        int first = (round % programCount + programCount) % programCount;
        for (int place = 0; place < programCount && !error[0]; ++place) {
            int index = (first + place) % programCount;
            Run* run = &roundRuns[place];
            *run = (Run){round, index, 0, 0, 0, FALSE, 0};
            BOOL started = RunOnce(&programs[index], port, ++key, run, error, sizeof error);
            if (run->startRetries)
                fprintf(result, "retried=%d\t%ls\t%d\n", round, programs[index].name, run->startRetries);
            if (!started) {
                fprintf(result, "error=%ls, round %d: %s\n", programs[index].name, round, error);
            } else if (RunFailed(run)) {
                fprintf(result, "failed=%d\t%ls\t%lu\t%lu\t%d\n", round, programs[index].name, run->processes,
                        run->exitCode, run->timedOut);
                roundFailed = TRUE;
            }
        }
        if (error[0])
            break;
        if (roundFailed) {
            if (++failedRounds == MAX_FAILED_ROUNDS) {
                snprintf(error, sizeof error, "%d rounds failed", failedRounds);
                fprintf(result, "error=%s\n", error);
            }
            continue;
        }
        if (round >= 0)
            for (int place = 0; place < programCount; ++place)
                runs[recorded++] = roundRuns[place];
        ++round;
    }

    fprintf(result, "frequency=%lld\n", frequency.QuadPart);
    for (int i = 0; i < recorded; ++i)
        fprintf(result, "run=%d\t%ls\t%lld\t%lu\t%lu\n", runs[i].round, programs[runs[i].program].name,
                runs[i].ticks, runs[i].processes, runs[i].exitCode);
    fclose(result);
    return error[0] ? 1 : 0;
}
