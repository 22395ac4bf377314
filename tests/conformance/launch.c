/* Runs a launcher with an exact command line, reads and presses every message box it shows, and,
   as its debugger, counts its calls of a few functions of its imports at breakpoints, reading the
   arguments of some. */
#include "conformance.h"

#define LAUNCH_TIMEOUT_MS 20000

typedef HRESULT(WINAPI* GetProcessDpiAwarenessFunction)(HANDLE, int*);

volatile LONG wineInternalErrorReruns;
volatile LONG wineInternalErrorInEveryRun;

typedef struct {
    HANDLE process;
    const LaunchRequest* request;
    LaunchResult* result;
    volatile LONG stop;
} Watch;

/* While the first box shows: the launcher's DPI awareness as the system tells another process. */
static void QueryDpiAwareness(NotedBox* box, void* context)
{
    (void)box;
    Watch* watch = context;
    LaunchResult* result = watch->result;
    if (result->dpiQueried)
        return;
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    GetProcessDpiAwarenessFunction query =
        shcore ? (GetProcessDpiAwarenessFunction)(void*)GetProcAddress(shcore, "GetProcessDpiAwareness") : NULL;
    if (!query)
        return;
    result->dpiQueried = 1;
    result->dpiAwareness = -1;
    result->dpiResult = query(watch->process, &result->dpiAwareness);
}

static DWORD WINAPI WatchBoxes(void* parameter)
{
    Watch* watch = parameter;
    while (!watch->stop) {
        AnswerBoxes(&watch->result->boxes);
        Sleep(25);
    }
    return 0;
}

static void ReadRemoteText(HANDLE process, ULONGLONG address, char* text, size_t capacity)
{
    text[0] = '\0';
    for (size_t at = 0; address && at + 1 < capacity; ++at) {
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, (const void*)(ULONG_PTR)(address + at), text + at, 1, &got) || !got ||
            !text[at]) {
            text[at] = '\0';
            return;
        }
        text[at + 1] = '\0';
    }
}

static void ReadRemoteWideText(HANDLE process, ULONGLONG address, wchar_t* text, size_t capacity)
{
    text[0] = L'\0';
    for (size_t at = 0; address && at + 1 < capacity; ++at) {
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, (const void*)(ULONG_PTR)(address + at * sizeof(wchar_t)), text + at,
                               sizeof(wchar_t), &got) || got != sizeof(wchar_t) || !text[at]) {
            text[at] = L'\0';
            return;
        }
        text[at + 1] = L'\0';
    }
}

static int ReadRemote(HANDLE process, ULONGLONG address, void* data, size_t size)
{
    SIZE_T got = 0;
    return address && ReadProcessMemory(process, (const void*)(ULONG_PTR)address, data, size, &got) && got == size;
}

/* The functions the debugger stops on, by the index of their CallKind. */
static const struct {
    const wchar_t* module;
    const char* name;
} TRAPPED_FUNCTIONS[CALL_KINDS] = {
    {L"user32.dll", "MessageBoxA"},
    {L"kernel32.dll", "CreateProcessW"},
    {L"kernel32.dll", "SetCurrentDirectoryW"},
    {L"user32.dll", "SetProcessDPIAware"},
    {L"kernel32.dll", "ExitProcess"},
};

typedef struct {
    void* address;
    BYTE original;
    int set;
} Breakpoint;

static const BYTE INT3 = 0xCC;

static int WriteCodeByte(HANDLE process, void* address, BYTE value)
{
    SIZE_T done = 0;
    DWORD protection = PAGE_EXECUTE_READ;
    VirtualProtectEx(process, address, 1, PAGE_EXECUTE_READWRITE, &protection);
    int written = WriteProcessMemory(process, address, &value, 1, &done) && done == 1;
    VirtualProtectEx(process, address, 1, protection, &protection);
    FlushInstructionCache(process, address, 1);
    return written;
}

static void SetBreakpoint(HANDLE process, Breakpoint* breakpoint, void* address)
{
    SIZE_T done = 0;
    breakpoint->address = address;
    breakpoint->set = address && ReadProcessMemory(process, address, &breakpoint->original, 1, &done) &&
                      WriteCodeByte(process, address, INT3);
}

static void ClearBreakpoint(HANDLE process, Breakpoint* breakpoint)
{
    if (breakpoint->set)
        WriteCodeByte(process, breakpoint->address, breakpoint->original);
    breakpoint->set = 0;
}

typedef struct {
    HANDLE process;
    const LaunchRequest* request;
    LaunchResult* result;
    Breakpoint functions[CALL_KINDS];
    Breakpoint creationReturn; /* once, where CreateProcessW returns to the launcher */
    ULONGLONG clientInformation; /* its PROCESS_INFORMATION */
    int rearm;                 /* the function whose breakpoint goes back after a single step, or -1 */
    DWORD rearmThread;
} Debugger;

/* The arguments of the first CreateProcessW call: four in registers, the other six on the stack
   above the return address and the callee's 32 bytes of home space. */
static void ReadCreation(Debugger* debugger, const CONTEXT* context)
{
    HANDLE process = debugger->process;
    CreateProcessCall* creation = &debugger->result->creation;
    ULONGLONG stacked[6] = {0};
    ULONGLONG returnAddress = 0;
    ReadRemote(process, context->Rsp, &returnAddress, sizeof returnAddress);
    ReadRemote(process, context->Rsp + 0x28, stacked, sizeof stacked);
    creation->applicationNamed = context->Rcx != 0;
    ReadRemoteWideText(process, context->Rcx, creation->applicationName, PATH_CAPACITY);
    creation->processAttributes = context->R8;
    creation->threadAttributes = context->R9;
    creation->inheritHandles = (BOOL)(DWORD)stacked[0];
    creation->flags = (DWORD)stacked[1];
    creation->environment = stacked[2];
    creation->directoryGiven = stacked[3] != 0;
    ReadRemoteWideText(process, stacked[3], creation->directory, PATH_CAPACITY);
    creation->startupGiven = ReadRemote(process, stacked[4], &creation->startup, sizeof creation->startup);
    creation->dpiAwareCallsBefore = debugger->result->calls[CALL_SET_DPI_AWARE];
    debugger->clientInformation = stacked[5];
    SetBreakpoint(process, &debugger->creationReturn, (void*)(ULONG_PTR)returnAddress);
}

/* Handle values are multiples of 4, the lowest free one taken first; a launcher holds a few dozen. */
#define HANDLE_VALUES_SCANNED 1024

/* At ExitProcess: every handle of the launcher, duplicated here, that names the client's process
   or its thread. */
static void ScanHandles(Debugger* debugger)
{
    LaunchResult* result = debugger->result;
    if (!result->creation.created)
        return;
    result->handlesScanned = 1;
    for (ULONG_PTR value = 4; value <= 4 * HANDLE_VALUES_SCANNED; value += 4) {
        HANDLE copy = NULL;
        if (!DuplicateHandle(debugger->process, (HANDLE)value, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            continue;
        if (GetProcessId(copy) == result->creation.client.dwProcessId ||
            GetThreadId(copy) == result->creation.client.dwThreadId) {
            if (!result->clientHandlesLeft++)
                result->firstClientHandleLeft = value;
        }
        CloseHandle(copy);
    }
}

/* What a stop at a function's entry notes; the call then runs on as it would have. */
static void TakeCall(Debugger* debugger, CallKind kind, const CONTEXT* context)
{
    LaunchResult* result = debugger->result;
    int first = result->calls[kind]++ == 0;
    if (kind == CALL_MESSAGE_BOX && first) {
        ReadRemoteText(debugger->process, context->Rdx, result->trapText, sizeof result->trapText);
        ReadRemoteText(debugger->process, context->R8, result->trapCaption, sizeof result->trapCaption);
        result->trapStyle = context->R9;
    } else if (kind == CALL_CREATE_PROCESS && first) {
        ReadCreation(debugger, context);
    } else if (kind == CALL_SET_CURRENT_DIRECTORY && first && debugger->request->atSetCurrentDirectory) {
        debugger->request->atSetCurrentDirectory(debugger->request->context);
    } else if (kind == CALL_EXIT_PROCESS) {
        ScanHandles(debugger);
    }
}

/* A breakpoint of the debugger's own at address: 1 when it was taken. A function's breakpoint is
   taken out for one single step of its first instruction and then put back, so every call stops;
   the one at CreateProcessW's return goes for good. */
static int TakeBreakpoint(Debugger* debugger, DWORD threadId, void* address)
{
    int kind = -1;
    for (int i = 0; i < CALL_KINDS && kind < 0; ++i)
        if (debugger->functions[i].set && debugger->functions[i].address == address)
            kind = i;
    int creationReturned = kind < 0 && debugger->creationReturn.set && debugger->creationReturn.address == address;
    if (kind < 0 && !creationReturned)
        return 0;
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
    CONTEXT context = {0};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (thread && GetThreadContext(thread, &context)) {
        if (creationReturned) {
            CreateProcessCall* creation = &debugger->result->creation;
            creation->created = (BOOL)(DWORD)context.Rax &&
                                ReadRemote(debugger->process, debugger->clientInformation, &creation->client,
                                           sizeof creation->client);
            ClearBreakpoint(debugger->process, &debugger->creationReturn);
        } else {
            TakeCall(debugger, (CallKind)kind, &context);
            WriteCodeByte(debugger->process, address, debugger->functions[kind].original);
            debugger->rearm = kind;
            debugger->rearmThread = threadId;
            context.EFlags |= 0x100; /* the trap flag: one instruction, then a single-step exception */
        }
        context.Rip -= 1;
        SetThreadContext(thread, &context);
    }
    if (thread)
        CloseHandle(thread);
    return 1;
}

static int TakeSingleStep(Debugger* debugger, DWORD threadId)
{
    if (debugger->rearm < 0 || debugger->rearmThread != threadId)
        return 0;
    Breakpoint* breakpoint = &debugger->functions[debugger->rearm];
    WriteCodeByte(debugger->process, breakpoint->address, INT3);
    debugger->rearm = -1;
    return 1;
}

static void SetFunctionBreakpoints(Debugger* debugger)
{
    /* System DLLs lie at the same address in every process of a boot. */
    for (int i = 0; i < CALL_KINDS; ++i) {
        HMODULE module = GetModuleHandleW(TRAPPED_FUNCTIONS[i].module);
        void* address = module ? (void*)GetProcAddress(module, TRAPPED_FUNCTIONS[i].name) : NULL;
        SetBreakpoint(debugger->process, &debugger->functions[i], address);
    }
}

static void Debug(Watch* watch, const PROCESS_INFORMATION* process)
{
    LaunchResult* result = watch->result;
    Debugger debugger = {0};
    debugger.process = process->hProcess;
    debugger.request = watch->request;
    debugger.result = result;
    debugger.rearm = -1;
    int loaderBreakpointSeen = 0;
    DWORD started = GetTickCount();
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 50)) {
            DWORD elapsed = GetTickCount() - started;
            if (elapsed > LAUNCH_TIMEOUT_MS && !result->timedOut) {
                result->timedOut = 1;
                TerminateProcess(process->hProcess, 99);
            }
            if (elapsed > 2 * LAUNCH_TIMEOUT_MS) {  /* it would not end: let it go rather than hang */
                DebugActiveProcessStop(process->dwProcessId);
                return;
            }
            continue;
        }
        DWORD status = DBG_CONTINUE;
        /* Another process (one that a creation Wine broke off left to this thread) is ended, and
           its events only let go on. */
        int ours = event.dwProcessId == process->dwProcessId;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            if (ours)
                result->loadAddress = (ULONGLONG)(ULONG_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
            else
                TerminateProcess(event.u.CreateProcessInfo.hProcess, 99);
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT && ours) {
            EXCEPTION_RECORD* exception = &event.u.Exception.ExceptionRecord;
            if (exception->ExceptionCode == EXCEPTION_BREAKPOINT && !loaderBreakpointSeen) {
                /* The loader's breakpoint: the launcher's imports, user32 among them, are loaded. */
                loaderBreakpointSeen = 1;
                SetFunctionBreakpoints(&debugger);
            } else if (exception->ExceptionCode == EXCEPTION_BREAKPOINT &&
                       TakeBreakpoint(&debugger, event.dwThreadId, exception->ExceptionAddress)) {
            } else if (exception->ExceptionCode == EXCEPTION_SINGLE_STEP &&
                       TakeSingleStep(&debugger, event.dwThreadId)) {
            } else {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                   event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
            status = DBG_EXCEPTION_NOT_HANDLED;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT && ours)
            return;
    }
}

static void LaunchOnce(const LaunchRequest* request, LaunchResult* result)
{
    memset(result, 0, sizeof *result);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    if (request->show >= 0) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = (WORD)request->show;
    }
    wchar_t* commandLine = Duplicate(request->commandLine);
    PROCESS_INFORMATION process = {0};
    DWORD flags = request->debug ? DEBUG_ONLY_THIS_PROCESS : 0;
    if (!CreateProcessW(request->application, commandLine, NULL, NULL, request->inheritHandles, flags, NULL,
                        request->directory, &startup, &process)) {
        result->startError = GetLastError();
        free(commandLine);
        return;
    }
    free(commandLine);
    result->started = 1;
    Watch watch = {process.hProcess, request, result, 0};
    result->boxes.processId = process.dwProcessId;
    if (request->queryDpi) {
        result->boxes.shown = QueryDpiAwareness;
        result->boxes.context = &watch;
    }
    if (request->debug) {
        HANDLE watcher = CreateThread(NULL, 0, WatchBoxes, &watch, 0, NULL);
        Debug(&watch, &process);
        WaitForSingleObject(process.hProcess, 5000);
        InterlockedExchange(&watch.stop, 1);
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
    } else {
        DWORD started = GetTickCount();
        while (WaitForSingleObject(process.hProcess, 25) != WAIT_OBJECT_0) {
            AnswerBoxes(&result->boxes);
            if (GetTickCount() - started > LAUNCH_TIMEOUT_MS) {
                result->timedOut = 1;
                TerminateProcess(process.hProcess, 99);
                WaitForSingleObject(process.hProcess, 5000);
                break;
            }
        }
    }
    GetExitCodeProcess(process.hProcess, &result->exitCode);
    result->boxes.shown = NULL; /* watch ends here */
    result->boxes.context = NULL;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

int IsWineInternalErrorBox(const LaunchResult* result)
{
    return result->exitCode == 1 && result->boxes.count == 1 &&
           strcmp(result->boxes.noted[0].text, WINE_INTERNAL_ERROR_BOX_TEXT) == 0;
}

/* Wine's internal error as this program's own CreateProcessW gives it, or the launcher's box. */
static int ShowsWineInternalError(const LaunchResult* result)
{
    return IsWineInternalErrorBox(result) || (!result->started && result->startError == WINE_INTERNAL_ERROR);
}

/* Under Wine only: a launch that met Wine's internal error 1359 says nothing about the launcher
   and is run again (wine_internal_error.h). */
void Launch(const LaunchRequest* request, LaunchResult* result)
{
    int reruns = 0;
    for (;;) {
        LaunchOnce(request, result);
        if (!UnderWine() || !ShowsWineInternalError(result) || reruns == WINE_INTERNAL_ERROR_RERUNS)
            break;
        ++reruns;
    }
    result->reruns = reruns;
    if (reruns)
        InterlockedExchangeAdd(&wineInternalErrorReruns, reruns);
    if (UnderWine() && ShowsWineInternalError(result))
        InterlockedExchange(&wineInternalErrorInEveryRun, 1);
}
