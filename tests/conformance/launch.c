/* Runs a launcher with an exact command line, reads and presses every message box it shows, and,
   as its debugger, reads the arguments of its MessageBoxA call from a breakpoint. */
#include "conformance.h"

#define LAUNCH_TIMEOUT_MS 20000
#define WINE_INTERNAL_ERROR_TEXT "Create process failed, error = 0x0000054F\n"
#define WINE_INTERNAL_ERROR_RERUNS 3

typedef HRESULT(WINAPI* GetProcessDpiAwarenessFunction)(HANDLE, int*);

volatile LONG wineInternalErrorReruns;

typedef struct {
    HANDLE process;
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

typedef struct {
    void* address;
    BYTE original;
    int set;
} Breakpoint;

static void SetBreakpoint(HANDLE process, Breakpoint* breakpoint)
{
    /* user32 lies at the same address in every process of a boot. */
    breakpoint->address = (void*)GetProcAddress(GetModuleHandleW(L"user32.dll"), "MessageBoxA");
    static const BYTE INT3 = 0xCC;
    SIZE_T done = 0;
    DWORD protection = PAGE_EXECUTE_READ;
    if (!breakpoint->address || !ReadProcessMemory(process, breakpoint->address, &breakpoint->original, 1, &done))
        return;
    VirtualProtectEx(process, breakpoint->address, 1, PAGE_EXECUTE_READWRITE, &protection);
    breakpoint->set = WriteProcessMemory(process, breakpoint->address, &INT3, 1, &done) && done == 1;
    VirtualProtectEx(process, breakpoint->address, 1, protection, &protection);
    FlushInstructionCache(process, breakpoint->address, 1);
}

/* At the breakpoint: the arguments in RCX, RDX, R8 and R9; then the byte is put back and the
   call runs on, so the box shows and is pressed like any other. */
static void TakeBreakpoint(HANDLE process, DWORD threadId, Breakpoint* breakpoint, LaunchResult* result)
{
    HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
    CONTEXT context = {0};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (thread && GetThreadContext(thread, &context)) {
        ++result->trapped;
        ReadRemoteText(process, context.Rdx, result->trapText, sizeof result->trapText);
        ReadRemoteText(process, context.R8, result->trapCaption, sizeof result->trapCaption);
        result->trapStyle = context.R9;
        SIZE_T done;
        DWORD protection = PAGE_EXECUTE_READ;
        VirtualProtectEx(process, breakpoint->address, 1, PAGE_EXECUTE_READWRITE, &protection);
        WriteProcessMemory(process, breakpoint->address, &breakpoint->original, 1, &done);
        VirtualProtectEx(process, breakpoint->address, 1, protection, &protection);
        FlushInstructionCache(process, breakpoint->address, 1);
        breakpoint->set = 0;
        context.Rip -= 1;
        SetThreadContext(thread, &context);
    }
    if (thread)
        CloseHandle(thread);
}

static void Debug(Watch* watch, const PROCESS_INFORMATION* process)
{
    LaunchResult* result = watch->result;
    Breakpoint breakpoint = {0};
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
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            result->loadAddress = (ULONGLONG)(ULONG_PTR)event.u.CreateProcessInfo.lpBaseOfImage;
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            EXCEPTION_RECORD* exception = &event.u.Exception.ExceptionRecord;
            if (exception->ExceptionCode == EXCEPTION_BREAKPOINT && !loaderBreakpointSeen) {
                /* The loader's breakpoint: the launcher's imports, user32 among them, are loaded. */
                loaderBreakpointSeen = 1;
                SetBreakpoint(process->hProcess, &breakpoint);
            } else if (exception->ExceptionCode == EXCEPTION_BREAKPOINT && breakpoint.set &&
                       exception->ExceptionAddress == breakpoint.address) {
                TakeBreakpoint(process->hProcess, event.dwThreadId, &breakpoint, result);
            } else {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT)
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
    Watch watch = {process.hProcess, result, 0};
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
           strcmp(result->boxes.noted[0].text, WINE_INTERNAL_ERROR_TEXT) == 0;
}

/* Under Wine only: a launch whose box reports Wine's internal error 1359, which it gives now and
   then under load, says nothing about the launcher and is run again. */
void Launch(const LaunchRequest* request, LaunchResult* result)
{
    int reruns = 0;
    for (;;) {
        LaunchOnce(request, result);
        if (!UnderWine() || !IsWineInternalErrorBox(result) || reruns == WINE_INTERNAL_ERROR_RERUNS)
            break;
        ++reruns;
    }
    result->reruns = reruns;
    if (reruns)
        InterlockedExchangeAdd(&wineInternalErrorReruns, reruns);
}
