/*
 * Tests the string work behind starting the client: cutting a module path to its folder, building
 * the client's command line, and joining folder and client path into the application name. The
 * first two are called directly and compared with tables of cases. The last runs through
 * LaunchClient against the fake Windows, whose recorded calls, messages and allocation count show
 * what happened. That record is global, so the fixtures using it reset it before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The path in a heap buffer of exactly its size, so that the address
// sanitizer sees any read before its start or past its terminator.
TEST_P(CutToDirectoryTest, KeepsTheFolderOfThePath)
{
    const CutCase& c = GetParam();
    // The extra unit, zero from the start, is the terminator. The case is copied because
    // CutToDirectory shortens the text in place.
    std::vector<char16_t> buffer(c.path.size() + 1, u'\0');
    std::copy(c.path.begin(), c.path.end(), buffer.begin());
    CutToDirectory(buffer.data());
    EXPECT_EQ(std::u16string(buffer.data()), c.directory);
}

// The cut falls at the last separator of either kind, and the separator goes too, except after a
// drive's colon: C:\L.exe gives C:\, since C: alone would mean the current directory of that
// drive. A path without a separator stays whole.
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
        CutCase{"NetworkShare", u"\\\\server\\share\\L.exe", u"\\\\server\\share"},
        CutCase{"BackslashFirst", u"\\L.exe", u""},
        CutCase{"SlashFirst", u"/L.exe", u""}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

struct CommandLineCase {
    const char* name;
    // A plain pointer rather than a string, so that a case can pass null.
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
    // Released only after the check above, which needs HeapAlloc to be the last recorded call;
    // HeapFree would take its place.
    ReleaseClientCommandLine(commandLine);
    EXPECT_EQ(Fake().liveAllocations, 0);
}

// A null or empty tail adds nothing after -launch, not even a blank. Any other tail follows one
// blank, so the tail of a single blank leaves two at the end.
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
    // Makes the fake HeapAlloc return null, which the builder must pass on instead of writing
    // through it.
    Fake().heapExhausted = true;
    EXPECT_EQ(BuildClientCommandLine(u"-a"), nullptr);
}

// The application name is the launcher directory, a separator and the client
// path; its buffer holds every directory shorter than the module path buffer.
struct DirectoryCase {
    size_t length;
    bool started;
};

class LaunchDirectoryTest : public testing::TestWithParam<DirectoryCase> {
protected:
    void SetUp() override { ResetFake(); }
};

TEST_P(LaunchDirectoryTest, StartsFromEveryDirectoryTheModulePathCanHold)
{
    const DirectoryCase& c = GetParam();
    std::u16string directory = u"C:\\" + std::u16string(c.length - 3, u'a');
    ASSERT_EQ(directory.size(), c.length);
    EXPECT_EQ(LaunchClient(u"-a", directory.c_str()), c.started);
    // rfind with position 0 matches only at the start of the text, so this asks whether any
    // recorded call is a CreateProcessW.
    bool created = std::any_of(Fake().calls.begin(), Fake().calls.end(),
                               [](const std::string& call) { return call.rfind("CreateProcessW(", 0) == 0; });
    EXPECT_EQ(created, c.started);
    if (c.started) {
        EXPECT_EQ(Fake().createdApplicationName, directory + u"\\_retail_\\x86_64\\Zorvane.exe");
        EXPECT_EQ(Fake().createdDirectory, directory);
        EXPECT_TRUE(Fake().messages.empty());
    } else {
        // The directory is refused before CreateProcessW is reached, yet the user still gets the
        // usual message, here with code 206 in hexadecimal.
        EXPECT_EQ(Fake().messages, std::vector<std::string>{"Create process failed, error = 0x000000CE\n"});
    }
    EXPECT_EQ(Fake().liveAllocations, 0);
}

// The two sides of the limit: one unit less than the capacity leaves room for the terminator and
// starts the client, the full capacity does not.
INSTANTIATE_TEST_SUITE_P(Boundary, LaunchDirectoryTest,
                         testing::Values(DirectoryCase{MODULE_PATH_CAPACITY - 1, true},
                                         DirectoryCase{MODULE_PATH_CAPACITY, false}),
                         [](const testing::TestParamInfo<DirectoryCase>& info) {
                             return std::to_string(info.param.length) + "Units";
                         });

}  // namespace
