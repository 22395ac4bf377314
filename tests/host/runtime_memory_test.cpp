#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

// The image's own memset and memcpy (src/runtime/memory.cpp), compiled for
// the host under other names so that they do not replace the C library's.
extern "C" void* RuntimeMemset(void* destination, int value, size_t count);
extern "C" void* RuntimeMemcpy(void* destination, const void* source, size_t count);

namespace {

constexpr uint8_t GUARD = 0xEE;

struct Arena {
    uint8_t bytes[96];
    Arena()
    {
        for (uint8_t& byte : bytes)
            byte = GUARD;
    }
};

// Every size from none to past a few words, at every alignment: exactly the
// bytes asked for change, and each returns its destination.
TEST(RuntimeMemory, SetFillsExactlyTheBytesAskedForWithTheLowByteOfTheValue)
{
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t count = 0; count <= 70; ++count) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", count " << count);
            Arena arena;
            EXPECT_EQ(RuntimeMemset(arena.bytes + offset, 0x1A5, count), arena.bytes + offset);
            for (size_t at = 0; at < sizeof arena.bytes; ++at) {
                bool inside = at >= offset && at < offset + count;
                ASSERT_EQ(arena.bytes[at], inside ? 0xA5 : GUARD) << "at " << at;
            }
        }
    }
}

TEST(RuntimeMemory, CopyCopiesExactlyTheBytesAskedFor)
{
    uint8_t source[80];
    for (size_t at = 0; at < sizeof source; ++at)
        source[at] = static_cast<uint8_t>(at * 7 + 1);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t count = 0; count <= 70; ++count) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", count " << count);
            Arena arena;
            EXPECT_EQ(RuntimeMemcpy(arena.bytes + offset, source + (7 - offset), count), arena.bytes + offset);
            for (size_t at = 0; at < sizeof arena.bytes; ++at) {
                bool inside = at >= offset && at < offset + count;
                ASSERT_EQ(arena.bytes[at], inside ? source[7 - offset + at - offset] : GUARD) << "at " << at;
            }
        }
    }
}

}  // namespace
