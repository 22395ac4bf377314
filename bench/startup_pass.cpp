// One pass of the launcher's start-up sequence on the host, against the fake
// Windows operations, for callgrind to count. A first pass warms up what the
// host does once per process (lazy symbol binding, the first allocations);
// callgrind counts only MeasuredStartupPass (--toggle-collect).

#include <cstdio>

#include "fake_windows.h"
#include "launcher/startup.h"

extern "C" __attribute__((noinline)) int WarmUpStartupPass()
{
    return wWinMain(&fakeOwnModule, nullptr, u"", SW_SHOWDEFAULT);
}

extern "C" __attribute__((noinline)) int MeasuredStartupPass()
{
    return wWinMain(&fakeOwnModule, nullptr, u"", SW_SHOWDEFAULT);
}

int main()
{
    ResetFake();
    int warmUpExitCode = WarmUpStartupPass();
    ResetFake();
    int exitCode = MeasuredStartupPass();
    // Only the pass that starts the client counts.
    bool startedTheClient = exitCode == 0 && warmUpExitCode == 0 && Fake().messages.empty() &&
                            Fake().createdCommandLine == u"\"_retail_\\x86_64\\Zorvane.exe\" -launch";
    if (!startedTheClient) {
        std::fprintf(stderr, "the start-up pass did not start the client (exit code %d)\n", exitCode);
        return 1;
    }
    std::printf("calls=%zu\n", Fake().calls.size());
    return 0;
}
