#include "launcher/startup.h"

#include "launcher/client_launch.h"
#include "launcher/error_reporter.h"
#include "launcher/launcher_paths.h"

namespace {

using SetProcessDpiAwareFunction = BOOL(WINAPI*)();

// Looked up at run time: the function is missing before Windows Vista, and
// user32 is only asked for, never loaded, here.
void MakeProcessDpiAware()
{
    HMODULE user32 = GetModuleHandleW(u"user32.dll");
    if (!user32)
        return;
    FARPROC setProcessDpiAware = GetProcAddress(user32, "SetProcessDPIAware");
    if (setProcessDpiAware)
        reinterpret_cast<SetProcessDpiAwareFunction>(setProcessDpiAware)();
}

}  // namespace

int wWinMain(HMODULE, HMODULE, const char16_t* commandLineTail, int)
{
    MakeProcessDpiAware();

    char16_t modulePath[MODULE_PATH_CAPACITY] = {};
    DWORD length = GetModuleFileNameW(GetModuleHandleW(nullptr), modulePath, MODULE_PATH_CAPACITY);
    // A path that filled the buffer was cut short: it may name another folder
    // and need not be terminated.
    if (length == 0 || length >= MODULE_PATH_CAPACITY) {
        ReportError("GetModuleFileNameW() error with %lu.\n", GetLastError());
        return 1;
    }

    CutToDirectory(modulePath);
    if (!SetCurrentDirectoryW(modulePath)) {
        ReportError("SetCurrentDirectoryW() error with %lu.\n", GetLastError());
        return 1;
    }

    if (GetFileAttributesW(CLIENT_RELATIVE_PATH) == INVALID_FILE_ATTRIBUTES) {
        // 0xF1 is the Cyrillic es of code page 1251; the box shows it through
        // the system's ANSI code page.
        ReportError("Zorvane \xF1" "lient not found.\n");
        return 1;
    }

    return LaunchClient(commandLineTail, modulePath) ? 0 : 1;
}
