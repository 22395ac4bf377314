// The launcher directory: CutToDirectory on any path of UTF-16 code units.
#include "fuzz_input.h"
#include "launcher/launcher_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char16_t> path = TerminatedUnits(data, size);
    const std::vector<char16_t> original = path;
    size_t length = path.size() - 1;
    CutToDirectory(path.data());

    // Only a terminator is written, within the path.
    size_t kept = 0;
    while (path[kept])
        ++kept;
    EXPECT(kept <= length);
    for (size_t at = 0; at <= length; ++at)
        EXPECT(at == kept || path[at] == original[at]);

    bool hasSeparator = false;
    for (size_t at = 0; at < length; ++at)
        hasSeparator = hasSeparator || IsSeparator(original[at]);
    if (!hasSeparator) {
        EXPECT(kept == length);
        return 0;
    }

    // Cut at the last separator, which stays only after a colon.
    bool separatorStays = !(kept < length && IsSeparator(original[kept]));
    EXPECT(!separatorStays || kept > 0);
    size_t cut = separatorStays ? kept - 1 : kept;
    EXPECT(IsSeparator(original[cut]));
    EXPECT(separatorStays == (cut > 0 && original[cut - 1] == u':'));
    for (size_t at = cut + 1; at < length; ++at)
        EXPECT(!IsSeparator(original[at]));
    return 0;
}
