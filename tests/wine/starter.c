/* Starts a program with an exact command line, reads and presses every message
   box that program shows, and records what happened.

   starter.exe INSTRUCTIONS  -- a file of key=value lines, text in the hexadecimal
   UTF-16 form of hex_lines.h:
     application=  the program to start
     command_line= its command line, exactly, of any length
     directory=    its working directory (optional)
     show=         a show state to request (optional, a number)
     result=       where to write the record
   A program still running after 20 s is ended and marked timed_out.
   The starter is a GUI program: what it starts gets no console from it. */
#include <windows.h>
#include <tlhelp32.h>
#include "hex_lines.h"
#include "message_boxes.h"

#define MAX_BOXES 16

typedef struct {
    DWORD processId;
    HWND handled[MAX_BOXES];
    int count;
    FILE* result;
} Watch;

static void NoteChildren(FILE* file, DWORD processId)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {0};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == processId)
            WriteHexText(file, "box_owner_child", entry.szExeFile);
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
        WriteHexBytes(file, "box_button", text);
    }
    return TRUE;
}

static BOOL CALLBACK HandleBox(HWND window, LPARAM parameter)
{
    Watch* watch = (Watch*)parameter;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != watch->processId)
        return TRUE;
    for (int i = 0; i < watch->count && i < MAX_BOXES; ++i)
        if (watch->handled[i] == window)
            return TRUE;
    HWND button = ShownBoxButton(window);
    if (!button)
        return TRUE;
    if (watch->count < MAX_BOXES)
        watch->handled[watch->count] = window;
    ++watch->count;

    char caption[256] = "";
    char text[1024] = "";
    GetWindowTextA(window, caption, sizeof caption);
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);
    fprintf(watch->result, "box=%d\n", watch->count);
    WriteHexBytes(watch->result, "box_caption", caption);
    WriteHexBytes(watch->result, "box_text", text);
    EnumChildWindows(window, NoteButton, (LPARAM)watch->result);
    /* While its box is up the program is alive: a console of its own would be a child conhost. */
    NoteChildren(watch->result, watch->processId);

    DWORD_PTR ignored;
    SendMessageTimeoutA(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored);
    return TRUE;
}

typedef struct {
    wchar_t* application;
    wchar_t* commandLine;
    wchar_t* directory;
    wchar_t* resultPath;
    int show;
    int bad;
} Instructions;

static void TakeInstruction(const char* key, char* value, void* context)
{
    Instructions* instructions = context;
    wchar_t** text = NULL;
    if (strcmp(key, "application") == 0)
        text = &instructions->application;
    else if (strcmp(key, "command_line") == 0)
        text = &instructions->commandLine;
    else if (strcmp(key, "directory") == 0)
        text = &instructions->directory;
    else if (strcmp(key, "result") == 0)
        text = &instructions->resultPath;
    else if (strcmp(key, "show") == 0)
        instructions->show = atoi(value);
    if (text && !(*text = FromHex(value)))
        instructions->bad = 1;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 90;
    char* text = ReadWholeFile(argv[1]);
    if (!text)
        return 91;
    Instructions instructions = {NULL, NULL, NULL, NULL, -1, 0};
    ForEachLine(text, TakeInstruction, &instructions);
    if (instructions.bad || !instructions.application || !instructions.commandLine || !instructions.resultPath)
        return 92;
    int show = instructions.show;

    FILE* result = _wfopen(instructions.resultPath, L"wb");
    if (!result)
        return 93;

    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    if (show >= 0) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = (WORD)show;
    }
    PROCESS_INFORMATION process = {0};
    if (!CreateProcessW(instructions.application, instructions.commandLine, NULL, NULL, FALSE, 0, NULL,
                        instructions.directory, &startup, &process)) {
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
