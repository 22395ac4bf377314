/* Starts a program with an exact command line, reads and presses every message
   box that program shows, and records what happened.

   starter.exe INSTRUCTIONS  -- a UTF-8 file of key=value lines:
     application=  the program to start
     command_line= its command line, exactly
     directory=    its working directory (optional)
     show=         a show state to request (optional)
     result=       where to write the record
   A program still running after 20 s is ended and marked timed_out.
   The starter is a GUI program: what it starts gets no console from it. */
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>

#define MAX_BOXES 16

typedef struct {
    DWORD processId;
    HWND handled[MAX_BOXES];
    int count;
    FILE* result;
} Watch;

static wchar_t* Widen(const char* text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
    wchar_t* wide = HeapAlloc(GetProcessHeap(), 0, length * sizeof(wchar_t));
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length);
    return wide;
}

static void WriteHex(FILE* file, const char* key, const char* bytes)
{
    fprintf(file, "%s=", key);
    for (const unsigned char* at = (const unsigned char*)bytes; *at; ++at)
        fprintf(file, "%02x", *at);
    fputc('\n', file);
}

static void NoteChildren(FILE* file, DWORD processId)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {0};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == processId)
            WriteHex(file, "box_owner_child", entry.szExeFile);
    CloseHandle(snapshot);
}

static BOOL CALLBACK NoteButton(HWND child, LPARAM parameter)
{
    FILE* file = (FILE*)parameter;
    char className[64];
    char text[256];
    GetClassNameA(child, className, sizeof className);
    if (strcmp(className, "Button") == 0 && IsWindowVisible(child)) {
        GetWindowTextA(child, text, sizeof text);
        WriteHex(file, "box_button", text);
    }
    return TRUE;
}

static BOOL CALLBACK FindButton(HWND child, LPARAM parameter)
{
    char className[64];
    GetClassNameA(child, className, sizeof className);
    if (strcmp(className, "Button") == 0 && IsWindowVisible(child)) {
        *(HWND*)parameter = child;
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK HandleBox(HWND window, LPARAM parameter)
{
    Watch* watch = (Watch*)parameter;
    DWORD owner = 0;
    char className[64];
    GetWindowThreadProcessId(window, &owner);
    if (owner != watch->processId || !GetClassNameA(window, className, sizeof className) ||
        strcmp(className, "#32770") != 0)
        return TRUE;
    for (int i = 0; i < watch->count && i < MAX_BOXES; ++i)
        if (watch->handled[i] == window)
            return TRUE;
    /* A box is read once it is shown with its button; until then it may still be filling in. */
    HWND button = NULL;
    EnumChildWindows(window, FindButton, (LPARAM)&button);
    if (!IsWindowVisible(window) || !button)
        return TRUE;
    if (watch->count < MAX_BOXES)
        watch->handled[watch->count] = window;
    ++watch->count;

    char caption[256] = "";
    char text[1024] = "";
    GetWindowTextA(window, caption, sizeof caption);
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
    fprintf(watch->result, "box=%d\n", watch->count);
    WriteHex(watch->result, "box_caption", caption);
    WriteHex(watch->result, "box_text", text);
    EnumChildWindows(window, NoteButton, (LPARAM)watch->result);
    /* While its box is up the program is alive: a console of its own would be a child conhost. */
    NoteChildren(watch->result, watch->processId);

    DWORD_PTR ignored;
    SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored);
    return TRUE;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 90;
    FILE* instructions = fopen(argv[1], "rb");
    if (!instructions)
        return 91;
    static char lines[5][8192];
    char* application = NULL;
    char* commandLine = NULL;
    char* directory = NULL;
    char* resultPath = NULL;
    int show = -1;
    char line[8192];
    int index = 0;
    while (index < 5 && fgets(line, sizeof line, instructions)) {
        size_t length = strlen(line);
        if (length && line[length - 1] == '\n')
            line[--length] = '\0';
        char* value = strchr(line, '=');
        if (!value)
            continue;
        *value++ = '\0';
        strcpy(lines[index], value);
        if (strcmp(line, "application") == 0)
            application = lines[index];
        else if (strcmp(line, "command_line") == 0)
            commandLine = lines[index];
        else if (strcmp(line, "directory") == 0)
            directory = lines[index];
        else if (strcmp(line, "result") == 0)
            resultPath = lines[index];
        else if (strcmp(line, "show") == 0)
            show = atoi(value);
        ++index;
    }
    fclose(instructions);
    if (!application || !commandLine || !resultPath)
        return 92;

    FILE* result = _wfopen(Widen(resultPath), L"wb");
    if (!result)
        return 93;

    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    if (show >= 0) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = (WORD)show;
    }
    PROCESS_INFORMATION process = {0};
    if (!CreateProcessW(Widen(application), Widen(commandLine), NULL, NULL, FALSE, 0, NULL,
                        directory ? Widen(directory) : NULL, &startup, &process)) {
        fprintf(result, "start_error=%lu\n", GetLastError());
        fclose(result);
        return 94;
    }

    Watch watch = {process.dwProcessId, {0}, 0, result};
    int timedOut = 1;
    for (int waited = 0; waited < 20000; waited += 25) {
        EnumWindows(HandleBox, (LPARAM)&watch);
        if (WaitForSingleObject(process.hProcess, 25) == WAIT_OBJECT_0) {
            timedOut = 0;
            break;
        }
    }
    if (timedOut) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    fprintf(result, "boxes=%d\ntimed_out=%d\nexit_code=%lu\n", watch.count, timedOut, exitCode);
    fclose(result);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
