// The command-line tail: SkipProgramName on any line of UTF-16 code units.
#include "fuzz_input.h"
#include "runtime/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> line = TerminatedUnits(data, size);
    size_t length = line.size() - 1;
    const char16_t* tail = SkipProgramName(line.data());

    // A suffix of the line, in place, that is empty or starts above U+0020.
    EXPECT(tail >= line.data() && tail <= line.data() + length);
    size_t tailStart = static_cast<size_t>(tail - line.data());
    EXPECT(tailStart == length || *tail > u' ');

    // Before it: the name, then the characters at or below U+0020 that ended
    // it. The name has no such character outside quotes; it ends inside
    // quotes only when it runs to the end of the line, and it is followed by
    // at least one of them when a tail follows.
    size_t nameEnd = tailStart;
    while (nameEnd > 0 && line[nameEnd - 1] <= u' ')
        --nameEnd;
    bool quoted = false;
    for (size_t at = 0; at < nameEnd; ++at) {
        if (line[at] == u'"')
            quoted = !quoted;
        EXPECT(quoted || line[at] > u' ');
    }
    if (quoted)
        EXPECT(tailStart == length);
    if (tailStart < length)
        EXPECT(nameEnd < tailStart);
    return 0;
}
