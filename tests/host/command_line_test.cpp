/*
 * Checks that SkipProgramName returns the rest of a command line exactly as it was typed, after
 * the program name and the blanks behind it. Every TailCase becomes a test of its own through the
 * parameterised suite, and a null line is tested apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/command_line.h"

namespace {

struct TailCase {
    const char* name;
    std::u16string commandLine;
    std::u16string tail;
};

class ProgramNameTest : public testing::TestWithParam<TailCase> {};

TEST_P(ProgramNameTest, LeavesTheTailUnaltered)
{
    const TailCase& c = GetParam();
    EXPECT_EQ(std::u16string(SkipProgramName(c.commandLine.c_str())), c.tail);
}

// A quote switches quoting on or off but does not end the name: in "C:\Z\L.exe"-a b the name runs
// on through -a to the blank, so the tail is b. Outside quotes the first character at or below
// U+0020 ends it.
INSTANTIATE_TEST_SUITE_P(
    Tails, ProgramNameTest,
    testing::Values(
        TailCase{"EmptyLine", u"", u""},
        TailCase{"NameOnly", u"launcher.exe", u""},
        TailCase{"NameAndBlanks", u"launcher.exe   ", u""},
        TailCase{"PlainArguments", u"launcher.exe -window 2", u"-window 2"},
        TailCase{"QuotedNameWithBlanks", u"\"C:\\Games\\Z\\Zorvane Launcher.exe\" -a", u"-a"},
        TailCase{"QuoteGluedToArgumentBelongsToName", u"\"C:\\Z\\L.exe\"-a b", u"b"},
        TailCase{"QuoteInsideName", u"C:\\Program\" \"Files\\L.exe x", u"x"},
        TailCase{"UnclosedQuoteTakesAll", u"\"C:\\Z\\L.exe -a", u""},
        TailCase{"TabsAndControlsSkipped", u"L.exe\t\x01 \t-a", u"-a"},
        TailCase{"TabEndsTheName", u"L.exe\t-a b", u"-a b"},
        TailCase{"ControlCharacterEndsTheName", u"\"C:\\Z\\L.exe\"\x1f-a", u"-a"},
        TailCase{"LeadingBlankMeansEmptyName", u"  L.exe -a", u"L.exe -a"},
        TailCase{"QuotesInsideTailKept", u"L.exe -name \"a b\" \"c\\\"d\"", u"-name \"a b\" \"c\\\"d\""},
        TailCase{"TrailingBlanksKept", u"L.exe -a  \t ", u"-a  \t "},
        TailCase{"NonAsciiKept", u"L.exe -n \u00f1\u0441", u"-n \u00f1\u0441"}),
    [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST(ProgramName, NullCommandLineGivesEmptyTail)
{
    EXPECT_EQ(std::u16string(SkipProgramName(nullptr)), u"");
}

}  // namespace
