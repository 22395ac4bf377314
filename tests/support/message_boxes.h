/* How the test programs answer another process's message boxes. A box is a
   visible top-level #32770 window that already shows its button: until then
   it may still be filling in. Each box is noted once, with its texts, and
   pressed at each look until its window is gone: a press is the dialog's
   WM_COMMAND of the button, as the button's own click sends it. BM_CLICK
   would go through the button's mouse handling, which may not click when the
   box's dialog is not the active window (another program's in front, say). */
#pragma once

#include <windows.h>
#include <string.h>

#define NOTED_BOXES 4

typedef struct {
    HWND window;
    int pressed;             /* its window is gone after a press */
    char caption[256];
    char text[1024];         /* the ANSI bytes GetDlgItemTextA reads back */
    wchar_t wideText[1024];  /* the text as the box shows it */
} NotedBox;

typedef struct {
    DWORD processId;         /* whose boxes are answered */
    int count;               /* every box seen, also those past NOTED_BOXES */
    NotedBox noted[NOTED_BOXES];
    /* When given: called for each noted box once, while it still shows, before its press. */
    void (*shown)(NotedBox* box, void* context);
    void* context;
} BoxAnswers;

static inline BOOL CALLBACK FindButton(HWND child, LPARAM parameter)
{
    char className[64];
    GetClassNameA(child, className, sizeof className);
    if (strcmp(className, "Button") == 0 && IsWindowVisible(child)) {
        *(HWND*)parameter = child;
        return FALSE;
    }
    return TRUE;
}

/* The box's button when window is a message box shown whole, else NULL. */
static inline HWND ShownBoxButton(HWND window)
{
    char className[64];
    if (!GetClassNameA(window, className, sizeof className) || strcmp(className, "#32770") != 0 ||
        !IsWindowVisible(window))
        return NULL;
    HWND button = NULL;
    EnumChildWindows(window, FindButton, (LPARAM)&button);
    return button;
}

/* Notes and presses window when it is a box of answers->processId shown whole. */
static inline void AnswerBox(HWND window, BoxAnswers* answers)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    HWND button = owner == answers->processId ? ShownBoxButton(window) : NULL;
    if (!button)
        return;
    NotedBox* box = NULL;
    for (int i = 0; i < answers->count && i < NOTED_BOXES && !box; ++i)
        if (answers->noted[i].window == window)
            box = &answers->noted[i];
    if (box && box->pressed)
        return;
    if (!box) {
        if (answers->count < NOTED_BOXES) {
            box = &answers->noted[answers->count];
            box->window = window;
            GetWindowTextA(window, box->caption, sizeof box->caption);
            GetDlgItemTextA(window, 0xFFFF, box->text, sizeof box->text);
            GetDlgItemTextW(window, 0xFFFF, box->wideText, sizeof box->wideText / sizeof box->wideText[0]);
            if (answers->shown)
                answers->shown(box, answers->context);
        }
        ++answers->count;
    }
    DWORD_PTR ignored;
    SendMessageTimeoutA(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), (LPARAM)button,
                        SMTO_ABORTIFHUNG, 2000, &ignored);
}

static inline BOOL CALLBACK AnswerEachBox(HWND window, LPARAM answers)
{
    AnswerBox(window, (BoxAnswers*)answers);
    return TRUE;
}

/* One look at every top-level window: answers the boxes shown whole, and
   counts a noted box as pressed once its window is gone. */
static inline void AnswerBoxes(BoxAnswers* answers)
{
    for (int i = 0; i < answers->count && i < NOTED_BOXES; ++i)
        if (!IsWindow(answers->noted[i].window))
            answers->noted[i].pressed = 1;
    EnumWindows(AnswerEachBox, (LPARAM)answers);
}
