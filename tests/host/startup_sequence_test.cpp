#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/startup.h"
#include "fake_windows.h"

namespace {

using Calls = std::vector<std::string>;

// The calls when user32 is loaded and has the function. Tests also use single entries by index, so
// their order matters beyond the comparison.
const Calls DPI_STEP = {
    "GetModuleHandleW(user32.dll)",
    "GetProcAddress(user32, SetProcessDPIAware)",
    "SetProcessDPIAware()",
};
// 2048 is the capacity in UTF-16 units, terminator included; the path length tests below are built
// around it.
const Calls OWN_PATH_STEP = {"GetModuleHandleW(null)", "GetModuleFileNameW(own module, 2048)"};
const Calls ERROR_BOX = {"GetActiveWindow()", "MessageBoxA(null, Error, 0x10)"};

Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class StartupSequenceTest : public testing::Test {
protected:
    void SetUp() override { ResetFake(); }

    int Run(const char16_t* tail = u"")
    {
        // The last argument, 7, must not reach the client: the startup information test expects
        // nothing set but the size.
        int exitCode = wWinMain(&fakeOwnModule, nullptr, tail, 7);
        // Checked here so that every run, failed or not, proves that its heap blocks were given
        // back.
        EXPECT_EQ(Fake().liveAllocations, 0) << "every string is released";
        return exitCode;
    }

    // Every failure shows exactly one box.
    void ExpectOneMessage(const std::string& text)
    {
        EXPECT_EQ(Fake().messages, std::vector<std::string>{text});
    }
};

TEST_F(StartupSequenceTest, StartsTheClientFromTheLauncherFolder)
{
    EXPECT_EQ(Run(u"-window 2"), 0);
    // The directory is set before the client is looked up, because the path looked up is relative
    // to it. The command line takes 96 bytes: 37 units up to -launch, a blank, 9 units of tail and
    // the terminator make 48 units of 2 bytes. It is freed last, after CreateProcessW has used it.
    EXPECT_EQ(Fake().calls,
              Join({DPI_STEP, OWN_PATH_STEP,
                    {"SetCurrentDirectoryW(C:\\Games\\Z)",
                     "GetFileAttributesW(_retail_\\x86_64\\Zorvane.exe)",
                     "HeapAlloc(heap, 0, 96)",
                     "CreateProcessW(C:\\Games\\Z\\_retail_\\x86_64\\Zorvane.exe, "
                     "\"_retail_\\x86_64\\Zorvane.exe\" -launch -window 2, null, null, 0, 0, null, C:\\Games\\Z)",
                     "CloseHandle(process)", "CloseHandle(thread)", "HeapFree(heap, 0)"}}));
    EXPECT_TRUE(Fake().messages.empty());
}

TEST_F(StartupSequenceTest, HandsTheClientOnlyTheSizeOfItsStartupInformation)
{
    Run();
    STARTUPINFOW expected = {};
    expected.cb = 104;
    // Compares the whole structure, so any field set besides cb fails the test.
    EXPECT_EQ(memcmp(&Fake().createdStartupInfo, &expected, sizeof expected), 0);
}

TEST_F(StartupSequenceTest, LauncherInADriveRootUsesTheRoot)
{
    Fake().modulePath = u"C:\\Zorvane Launcher.exe";
    EXPECT_EQ(Run(), 0);
    // Index 5 is the first call after the three of the DPI step and the two of the path step. The
    // root already ends in a separator, so the application name below must not get a second one.
    EXPECT_EQ(Fake().calls[5], "SetCurrentDirectoryW(C:\\)");
    EXPECT_EQ(Fake().createdApplicationName, u"C:\\_retail_\\x86_64\\Zorvane.exe");
    EXPECT_EQ(Fake().createdDirectory, u"C:\\");
}

TEST_F(StartupSequenceTest, RunsWithoutMessageWhenDpiFunctionIsMissing)
{
    struct Case {
        bool user32Loaded;
        bool dpiFunctionPresent;
        Calls dpiCalls;
    };
    // Without user32 the function is never looked up; with user32 but no function, the lookup is
    // the last DPI call. Either way the launcher goes straight on to its own path.
    for (const Case& c : {Case{false, true, {"GetModuleHandleW(user32.dll)"}},
                          Case{true, false, {DPI_STEP[0], DPI_STEP[1]}}}) {
        ResetFake();
        Fake().user32Loaded = c.user32Loaded;
        Fake().dpiFunctionPresent = c.dpiFunctionPresent;
        EXPECT_EQ(Run(), 0);
        Calls calls = Fake().calls;
        // Guards the iterator range and the index below, which need at least one call after the
        // DPI ones.
        ASSERT_GT(calls.size(), c.dpiCalls.size());
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + c.dpiCalls.size()), c.dpiCalls);
        EXPECT_EQ(calls[c.dpiCalls.size()], OWN_PATH_STEP[0]);
        EXPECT_TRUE(Fake().messages.empty());
    }
}

TEST_F(StartupSequenceTest, OwnPathFailureIsReportedWithItsCode)
{
    Fake().moduleFileNameFails = true;
    Fake().moduleFileNameError = 5;
    EXPECT_EQ(Run(), 1);
    ExpectOneMessage("GetModuleFileNameW() error with 5.\n");
    // The code is read before the box opens, since later system calls may replace it.
    EXPECT_EQ(Fake().calls, Join({DPI_STEP, OWN_PATH_STEP, {"GetLastError()"}, ERROR_BOX}));
}

TEST_F(StartupSequenceTest, TruncatedOwnPathIsAFailure)
{
    // 2048 units fill the buffer and leave no room for the terminator; 3000 are far beyond it. The
    // fake then returns the capacity, not 0, so the launcher must take that as a failure too.
    for (size_t length : {size_t{2048}, size_t{3000}}) {
        ResetFake();
        Fake().modulePath = u"C:\\" + std::u16string(length - 3, u'a');
        EXPECT_EQ(Run(), 1);
        ExpectOneMessage("GetModuleFileNameW() error with 122.\n");
        EXPECT_EQ(Fake().calls, Join({DPI_STEP, OWN_PATH_STEP, {"GetLastError()"}, ERROR_BOX}));
    }
}

TEST_F(StartupSequenceTest, LongestPathThatFitsIsUsed)
{
    // 3 units of C:\, 2031 letters and the 13 of \Launcher.exe make 2047, which with the
    // terminator fill the buffer of 2048. The application name then grows to 2034 + 1 + 27 = 2062
    // units, so it needs a larger buffer than the module path.
    std::u16string folder = u"C:\\" + std::u16string(2031, u'a');
    Fake().modulePath = folder + u"\\Launcher.exe";
    ASSERT_EQ(Fake().modulePath.size(), 2047u);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Fake().createdDirectory, folder);
    EXPECT_EQ(Fake().createdApplicationName, folder + u"\\_retail_\\x86_64\\Zorvane.exe");
}

TEST_F(StartupSequenceTest, RefusedDirectoryIsReportedWithItsCode)
{
    // A path without a separator is not cut, so the file name itself is passed as the directory.
    Fake().modulePath = u"Zorvane Launcher.exe";
    Fake().currentDirectoryRefused = true;
    Fake().currentDirectoryError = 267;
    EXPECT_EQ(Run(), 1);
    ExpectOneMessage("SetCurrentDirectoryW() error with 267.\n");
    EXPECT_EQ(Fake().calls, Join({DPI_STEP, OWN_PATH_STEP,
                                  {"SetCurrentDirectoryW(Zorvane Launcher.exe)", "GetLastError()"}, ERROR_BOX}));
}

TEST_F(StartupSequenceTest, MissingClientIsReportedWithoutCodeOrCreation)
{
    Fake().clientAttributes = INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(Run(), 1);
    ExpectOneMessage("Zorvane \xF1" "lient not found.\n");
    // No GetLastError and no HeapAlloc: the launcher stops at the check, before it builds the
    // command line.
    EXPECT_EQ(Fake().calls, Join({DPI_STEP, OWN_PATH_STEP,
                                  {"SetCurrentDirectoryW(C:\\Games\\Z)",
                                   "GetFileAttributesW(_retail_\\x86_64\\Zorvane.exe)"},
                                  ERROR_BOX}));
}

TEST_F(StartupSequenceTest, AnyAttributesPassTheCheck)
{
    // Only INVALID_FILE_ATTRIBUTES counts as missing, so a folder of that name gets through and
    // the failure appears at creation.
    Fake().clientAttributes = 0x10;  // a folder
    Fake().creationRefused = true;
    Fake().creationError = 5;
    EXPECT_EQ(Run(), 1);
    ExpectOneMessage("Create process failed, error = 0x00000005\n");
}

TEST_F(StartupSequenceTest, RefusedCreationIsReportedInHexadecimalAndReleased)
{
    Fake().creationRefused = true;
    Fake().creationError = 193;
    EXPECT_EQ(Run(u"-a"), 1);
    ExpectOneMessage("Create process failed, error = 0x000000C1\n");
    Calls calls = Fake().calls;
    // The last four calls show that the command line is freed after the box closes, on the failing
    // path as well.
    Calls tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (Calls{"GetLastError()", ERROR_BOX[0], ERROR_BOX[1], "HeapFree(heap, 0)"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseHandle(process)"), 0);
}

TEST_F(StartupSequenceTest, NoMemoryForTheCommandLineIsReportedAsCode8)
{
    Fake().heapExhausted = true;
    EXPECT_EQ(Run(u"-a"), 1);
    // The fake HeapAlloc sets no error code, so the 8 comes from the launcher itself.
    ExpectOneMessage("Create process failed, error = 0x00000008\n");
    for (const std::string& call : Fake().calls)
        EXPECT_EQ(call.find("CreateProcessW"), std::string::npos);
}

TEST_F(StartupSequenceTest, TailIsForwardedAsReceived)
{
    EXPECT_EQ(Run(u"\"a b\" c\\ "), 0);
    EXPECT_EQ(Fake().createdCommandLine, u"\"_retail_\\x86_64\\Zorvane.exe\" -launch \"a b\" c\\ ");
    ResetFake();
    // With a null tail the line must end at -launch, without a trailing blank.
    EXPECT_EQ(Run(nullptr), 0);
    EXPECT_EQ(Fake().createdCommandLine, u"\"_retail_\\x86_64\\Zorvane.exe\" -launch");
}

}  // namespace

namespace {

// The client's command line is the 37 units of the quoted path and the
// switch, a blank and the tail: at most 32,766 units without its terminator.
TEST_F(StartupSequenceTest, LongestTailThatFitsTheSystemLimitIsStartedWhole)
{
    // 37 + 1 + 32728 = 32766. The different first and last units reveal a tail that lost either
    // end.
    std::u16string tail(32728, u'x');
    tail.front() = u'-';
    tail.back() = u'!';
    EXPECT_EQ(Run(tail.c_str()), 0);
    EXPECT_EQ(Fake().createdCommandLine.size(), 32766u);
    EXPECT_EQ(Fake().createdCommandLine, u"\"_retail_\\x86_64\\Zorvane.exe\" -launch " + tail);
    EXPECT_TRUE(Fake().messages.empty());
}

TEST_F(StartupSequenceTest, TailBeyondTheSystemLimitIsRefusedBeforeAnyMemoryIsTaken)
{
    // 32729 is one unit too many: 37 + 1 + 32729 = 32767, without the terminator.
    for (size_t length : {size_t{32729}, size_t{40000}}) {
        ResetFake();
        std::u16string tail(length, u'x');
        EXPECT_EQ(Run(tail.c_str()), 1);
        ExpectOneMessage("Create process failed, error = 0x000000CE\n");
        Calls calls = Fake().calls;
        // The box comes right after the attribute check, so neither HeapAlloc nor GetLastError was
        // called in between.
        EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
                  (Calls{"GetFileAttributesW(_retail_\\x86_64\\Zorvane.exe)", ERROR_BOX[0], ERROR_BOX[1]}));
    }
}

}  // namespace
