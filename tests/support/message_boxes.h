/* How the test programs recognise another process's message box: a visible
   top-level #32770 window that already shows its button. Until then the box
   may still be filling in. */
#pragma once

#include <windows.h>
#include <string.h>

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
