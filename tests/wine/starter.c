/* Starts a program with an exact command line, reads and presses every message
   box that program shows, and records what happened.

   starter.exe INSTRUCTIONS  -- a file of key=value lines, text in the hexadecimal
   UTF-16 form of hex_lines.h:
     application=  the program to start
     command_line= its command line, exactly, of any length
     result=       where to write the record
   A program still running after 20 s is ended and marked timed_out. A creation that
   Wine refuses with its internal error 1359 is made again (wine_internal_error.h), and
   counted: start_retries.
   The starter is a GUI program: what it starts gets no console from it. */
#include <string.h>
#include "hex_lines.h"
#include "message_boxes.h"
#include "wine_internal_error.h"

typedef struct {
    wchar_t* application;
    wchar_t* commandLine;
    wchar_t* resultPath;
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
    else if (strcmp(key, "result") == 0)
        text = &instructions->resultPath;
    if (text && !(*text = FromHex(value)))
        instructions->bad = 1;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 90;
    char* text = ReadWholeFile(argv[1], NULL);
    if (!text)
        return 91;
    Instructions instructions = {NULL, NULL, NULL, 0};
    ForEachLine(text, TakeInstruction, &instructions);
    if (instructions.bad || !instructions.application || !instructions.commandLine || !instructions.resultPath)
        return 92;

    FILE* result = _wfopen(instructions.resultPath, L"wb");
    if (!result)
        return 93;

    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {0};
    int retries = 0;
    while (!CreateProcessW(instructions.application, instructions.commandLine, NULL, NULL, FALSE, 0, NULL,
                           NULL, &startup, &process)) {
        DWORD error = GetLastError();
        if (error != WINE_INTERNAL_ERROR || retries == WINE_INTERNAL_ERROR_RERUNS) {
            fprintf(result, "start_error=%lu\nstart_retries=%d\n", error, retries);
            fclose(result);
            return 94;
        }
        ++retries;
        Sleep(50);
    }

    BoxAnswers boxes = {0};
    boxes.processId = process.dwProcessId;
    int timedOut = 1;
    for (int waited = 0; waited < 20000; waited += 25) {
        AnswerBoxes(&boxes);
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
    for (int i = 0; i < boxes.count && i < NOTED_BOXES; ++i) {
        fprintf(result, "box=%d\n", i + 1);
        WriteHexBytes(result, "box_caption", boxes.noted[i].caption);
        WriteHexBytes(result, "box_text", boxes.noted[i].text);
    }
    fprintf(result, "boxes=%d\ntimed_out=%d\nexit_code=%lu\nstart_retries=%d\n", boxes.count, timedOut, exitCode,
            retries);
    fclose(result);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
