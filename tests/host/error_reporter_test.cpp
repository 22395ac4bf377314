#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/error_reporter.h"
#include "launcher/text_format.h"
#include "fake_windows.h"

namespace {

class ErrorReporterTest : public testing::Test {
protected:
    void SetUp() override { ResetFake(); }

    std::string Shown()
    {
        EXPECT_EQ(Fake().messages.size(), 1u);
        return Fake().messages.empty() ? "" : Fake().messages.back();
    }
};

TEST_F(ErrorReporterTest, ShowsOneErrorBoxOwnedByTheActiveWindow)
{
    Fake().activeWindow = &fakeOwnerWindow;
    ReportError("GetModuleFileNameW() error with %lu.\n", DWORD{122});
    EXPECT_EQ(Shown(), "GetModuleFileNameW() error with 122.\n");
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"GetActiveWindow()", "MessageBoxA(owner window, Error, 0x10)"}));
}

TEST_F(ErrorReporterTest, ShowsCodesInHexadecimal)
{
    ReportError("Create process failed, error = 0x%08X\n", DWORD{2});
    EXPECT_EQ(Shown(), "Create process failed, error = 0x00000002\n");
}

TEST_F(ErrorReporterTest, ShowsTextWithoutConversionsByteForByte)
{
    ReportError("Zorvane \xF1" "lient not found.\n");
    EXPECT_EQ(Shown(), "Zorvane \xF1" "lient not found.\n");
}

// The standard formatter is the oracle; a Windows DWORD is 32 bits wide, so it
// gets the value through a 32-bit type.
TEST_F(ErrorReporterTest, FormatsCodesAsTheStandardFormatterDoes)
{
    for (uint32_t code : {0u, 2u, 5u, 122u, 193u, 0x7FFFFFFFu, 0x80070005u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        char expected[64];
        snprintf(expected, sizeof expected, "a %lu b 0x%08X c %X %% %u", static_cast<unsigned long>(code),
                 static_cast<unsigned>(code), static_cast<unsigned>(code), static_cast<unsigned>(code));
        ResetFake();
        ReportError("a %lu b 0x%08X c %X %% %u", code, code, code, code);
        EXPECT_EQ(Shown(), expected);
    }
}

TEST_F(ErrorReporterTest, CopiesUnknownConversionsAsText)
{
    ReportError("%s %d %5 end%");
    EXPECT_EQ(Shown(), "%s %d %5 end%");
}

TEST_F(ErrorReporterTest, CutsOverlongTextAt258Characters)
{
    std::string longText(300, 'x');
    ReportError(longText.c_str());
    EXPECT_EQ(Shown(), std::string(MESSAGE_BUFFER_SIZE - 2, 'x'));

    // A number that would cross the limit is cut too, not written past it.
    ResetFake();
    std::string nearLimit = std::string(250, 'y') + "%08X%08X";
    ReportError(nearLimit.c_str(), DWORD{0xABCDEF01}, DWORD{0x23456789});
    EXPECT_EQ(Shown(), std::string(250, 'y') + "ABCDEF01");
}

// The formatter on buffers of exactly its capacity, so that a write past the
// end trips the address sanitizer, and filled beforehand, so that a write
// beyond the terminator shows. snprintf on a buffer of the same size is the
// oracle, cut short the same way.
struct FormatCase {
    const char* format;
    const char* oracleFormat;  // the host's snprintf takes %u for a 32-bit value
};

std::vector<char> FormatInto(size_t capacity, const char* format, ...)
{
    std::vector<char> buffer(capacity, '#');
    va_list arguments;
    va_start(arguments, format);
    FormatText(buffer.data(), capacity, format, arguments);
    va_end(arguments);
    return buffer;
}

TEST(FormatText, WritesWhatSnprintfWritesIntoTheSameCapacity)
{
    const FormatCase cases[] = {
        {"plain text", "plain text"},
        {"%lu:%08X %% %X", "%u:%08X %% %X"},
        {"[%5u|%05X]", "[%5u|%05X]"},
        {"%0258u", "%0258u"},
    };
    for (const FormatCase& c : cases) {
        for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}, size_t{9}, size_t{10}, size_t{11}, size_t{258},
                                size_t{259}, size_t{260}}) {
            SCOPED_TRACE(std::string(c.format) + " into " + std::to_string(capacity));
            std::vector<char> expected(capacity, '#');
            snprintf(expected.data(), capacity, c.oracleFormat, 4294967295u, 0xABCDEF01u, 7u);
            EXPECT_EQ(FormatInto(capacity, c.format, DWORD{4294967295u}, DWORD{0xABCDEF01u}, DWORD{7u}), expected);
        }
    }
}

}  // namespace
