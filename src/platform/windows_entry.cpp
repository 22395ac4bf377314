// The process entry point of the runtime-free image: there is no C runtime to
// hand wWinMain its arguments or to end the process with its result.

#include "launcher/startup.h"
#include "platform/command_line.h"
#include "platform/windows_api.h"

extern "C" char __ImageBase;

extern "C" [[noreturn]] void LauncherEntry()
{
    const char16_t* tail = SkipProgramName(GetCommandLineW());
    // The launcher ignores the show mode, so it is not read.
    ExitProcess(static_cast<UINT>(wWinMain(&__ImageBase, nullptr, tail, SW_SHOWDEFAULT)));
}
