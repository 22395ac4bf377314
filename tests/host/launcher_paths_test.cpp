#include <gtest/gtest.h>

#include <string>

#include "launcher/client_launch.h"
#include "launcher/launcher_paths.h"
#include "fake_windows.h"

namespace {

struct CutCase {
    const char* name;
    std::u16string path;
    std::u16string directory;
};

class CutToDirectoryTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutToDirectoryTest, KeepsTheFolderOfThePath)
{
    const CutCase& c = GetParam();
    std::u16string buffer = c.path;
    buffer.push_back(u'\0');
    CutToDirectory(buffer.data());
    EXPECT_EQ(std::u16string(buffer.c_str()), c.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CutToDirectoryTest,
    testing::Values(
        CutCase{"Backslashes", u"C:\\Games\\Z\\Zorvane Launcher.exe", u"C:\\Games\\Z"},
        CutCase{"Slashes", u"C:/Games/Z/L.exe", u"C:/Games/Z"},
        CutCase{"MixedLastSlashWins", u"C:\\Games/Z\\Y/L.exe", u"C:\\Games/Z\\Y"},
        CutCase{"MixedLastBackslashWins", u"C:/Games\\Z/Y\\L.exe", u"C:/Games\\Z/Y"},
        CutCase{"NoSeparator", u"L.exe", u"L.exe"},
        CutCase{"Empty", u"", u""},
        CutCase{"DriveRootKeepsSeparator", u"C:\\Zorvane Launcher.exe", u"C:\\"},
        CutCase{"DriveRootWithSlash", u"C:/L.exe", u"C:/"},
        CutCase{"LongPathDriveRoot", u"\\\\?\\C:\\L.exe", u"\\\\?\\C:\\"},
        CutCase{"NetworkShare", u"\\\\server\\share\\L.exe", u"\\\\server\\share"}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

struct CommandLineCase {
    const char* name;
    const char16_t* tail;
    std::u16string commandLine;
};

class ClientCommandLineTest : public testing::TestWithParam<CommandLineCase> {
protected:
    void SetUp() override { ResetFake(); }
};

TEST_P(ClientCommandLineTest, QuotesTheClientAndAppendsTheTailVerbatim)
{
    const CommandLineCase& c = GetParam();
    char16_t* commandLine = BuildClientCommandLine(c.tail);
    ASSERT_NE(commandLine, nullptr);
    EXPECT_EQ(std::u16string(commandLine), c.commandLine);
    // Exactly sized: the text and its terminator.
    EXPECT_EQ(Fake().calls.back(), "HeapAlloc(heap, 0, " + std::to_string((c.commandLine.size() + 1) * 2) + ")");
    ReleaseClientCommandLine(commandLine);
    EXPECT_EQ(Fake().liveAllocations, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, ClientCommandLineTest,
    testing::Values(
        CommandLineCase{"NullTail", nullptr, u"\"_retail_\\x86_64\\Zorvane.exe\" -launch"},
        CommandLineCase{"EmptyTail", u"", u"\"_retail_\\x86_64\\Zorvane.exe\" -launch"},
        CommandLineCase{"Arguments", u"-window 2", u"\"_retail_\\x86_64\\Zorvane.exe\" -launch -window 2"},
        CommandLineCase{"QuotesBackslashesBlanksVerbatim", u"\"a b\\\" c\\\\ \"  ",
                        u"\"_retail_\\x86_64\\Zorvane.exe\" -launch \"a b\\\" c\\\\ \"  "},
        CommandLineCase{"BlankOnlyTail", u" ", u"\"_retail_\\x86_64\\Zorvane.exe\" -launch  "}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST(ClientCommandLine, NoMemoryGivesNull)
{
    ResetFake();
    Fake().heapExhausted = true;
    EXPECT_EQ(BuildClientCommandLine(u"-a"), nullptr);
}

}  // namespace
