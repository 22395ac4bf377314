/* Shows one "Error" box whose dialog lets the first IGNORED_PRESSES presses
   (its WM_COMMAND) go by, as a box a press did not reach would. Exits with 0
   when the box was pressed after them, else with 3. */
#include <windows.h>
#include <string.h>

#define IGNORED_PRESSES 2

static WNDPROC dialogProcedure;
static int ignored;

static LRESULT CALLBACK IgnoringPresses(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND && ignored < IGNORED_PRESSES) {
        ++ignored;
        return 0;
    }
    return CallWindowProcW(dialogProcedure, window, message, wParam, lParam);
}

static LRESULT CALLBACK OnWindowCreated(int code, WPARAM wParam, LPARAM lParam)
{
    char className[16];
    if (code == HCBT_CREATEWND && !dialogProcedure && GetClassNameA((HWND)wParam, className, sizeof className) &&
        strcmp(className, "#32770") == 0)
        dialogProcedure = (WNDPROC)SetWindowLongPtrW((HWND)wParam, GWLP_WNDPROC, (LONG_PTR)IgnoringPresses);
    return CallNextHookEx(NULL, code, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    (void)instance, (void)previous, (void)commandLine, (void)show;
    SetWindowsHookExW(WH_CBT, OnWindowCreated, NULL, GetCurrentThreadId());
    MessageBoxW(NULL, L"Press me three times.", L"Error", MB_OK | MB_ICONERROR);
    return ignored == IGNORED_PRESSES ? 0 : 3;
}
