// The client's command line: BuildClientCommandLine on any tail of UTF-16
// code units; the empty input stands for a null tail.
#include <string>

#include "fake_windows.h"
#include "fuzz_input.h"
#include "launcher/client_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetFake();
    std::vector<char16_t> tail = TerminatedUnits(data, size);
    char16_t* commandLine = BuildClientCommandLine(size ? tail.data() : nullptr);
    EXPECT(commandLine != nullptr);

    // The fixed head, then a blank and the tail unchanged when there is one,
    // in a heap block of exactly that size: reading it as text past its
    // terminator would trip the address sanitizer.
    std::u16string expected = u"\"_retail_\\x86_64\\Zorvane.exe\" -launch";
    if (tail.size() > 1)
        expected += u' ' + std::u16string(tail.data());
    EXPECT(std::u16string(commandLine) == expected);
    EXPECT(Fake().calls.back() == "HeapAlloc(heap, 0, " + std::to_string((expected.size() + 1) * 2) + ")");

    ReleaseClientCommandLine(commandLine);
    EXPECT(Fake().liveAllocations == 0);
    return 0;
}
