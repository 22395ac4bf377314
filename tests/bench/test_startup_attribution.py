"""Which of the start-up pass's instructions are the host fake's: the operations read from the
fake's source, and their inclusive counts picked out of callgrind_annotate's listing."""

import unittest

from bench.benchlib.host import fake_instructions, fake_operations

FAKE_SOURCE = """
using FARPROC = void(WINAPI*)();
namespace {
void Record(std::string call)
{
}
BOOL WINAPI FakeSetProcessDpiAware()
{
}
}  // namespace
HMODULE WINAPI GetModuleHandleW(const char16_t* moduleName)
{
}
BOOL WINAPI
CreateProcessW(const char16_t* applicationName, char16_t* commandLine)
{
}
FARPROC WINAPI GetProcAddress(HMODULE module, const char* procedureName)
{
}
"""

# Excerpts of callgrind_annotate --inclusive=yes, without and with debug information.
ANNOTATED = """\
--------------------------------------------------------------------------------
Ir               file:function
--------------------------------------------------------------------------------
24,891 (100.0%)  PROGRAM TOTALS
24,891 (100.0%)  ???:MeasuredStartupPass [/build/bench/host/startup_pass]
24,886 (99.98%)  ???:wWinMain(void*, void*, char16_t const*, int) [/build/bench/host/startup_pass]
 9,877 (39.68%)  ???:CreateProcessW [/build/bench/host/startup_pass]
 2,342 ( 9.41%)  ???:GetModuleHandleW [/build/bench/host/startup_pass]
 2,080 ( 8.36%)  ???:(anonymous namespace)::Record(std::__cxx11::basic_string<char> >) [/build/bench/host/startup_pass]
   500 ( 2.01%)  ???:launcher::GetModuleHandleW(char16_t const*) [/build/bench/host/startup_pass]
   120 ( 0.48%)  ???:(anonymous namespace)::FakeSetProcessDpiAware() [/build/bench/host/startup_pass]
 1,662 ( 6.68%)  /src/tests/support/fake_windows.cpp:GetProcAddress [/build/bench/host/startup_pass]
 1,569 ( 6.30%)  ./malloc/./malloc/malloc.c:malloc [/usr/lib/x86_64-linux-gnu/libc.so.6]
"""


class StartupAttributionTest(unittest.TestCase):
    def test_the_fakes_winapi_functions_are_its_operations(self):
        self.assertEqual(fake_operations(FAKE_SOURCE),
                         {"FakeSetProcessDpiAware", "GetModuleHandleW", "CreateProcessW", "GetProcAddress"})

    def test_a_fake_without_operations_is_refused(self):
        with self.assertRaises(SystemExit):
            fake_operations("void Record(std::string call);\n")

    def test_only_the_operations_own_lines_count(self):
        # Not the fake's helpers, nor a function of another namespace of the same name.
        self.assertEqual(fake_instructions(ANNOTATED, fake_operations(FAKE_SOURCE)), 9877 + 2342 + 120 + 1662)


if __name__ == "__main__":
    unittest.main()
