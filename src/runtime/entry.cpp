// The process entry point of the runtime-free image: there is no C runtime to
// hand wWinMain its arguments or to end the process with its result.

#include "launcher/startup.h"
#include "platform/windows_api.h"
#include "runtime/command_line.h"

// The linker's symbol at the image base. Hidden, so that clang addresses it
// directly instead of through a pointer that would need a relocation.
#if defined(__GNUC__)
extern "C" __attribute__((visibility("hidden"))) char __ImageBase;
#else
extern "C" char __ImageBase;
#endif

extern "C" [[noreturn]] void LauncherEntry()
{
    const char16_t* tail = SkipProgramName(GetCommandLineW());
    // The launcher ignores the show mode, so it is not read.
    ExitProcess(static_cast<UINT>(wWinMain(&__ImageBase, nullptr, tail, SW_SHOWDEFAULT)));
}
