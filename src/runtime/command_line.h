#pragma once

// The command-line tail: the process command line without the program name and
// the blanks after it. The name ends at the first character at or below U+0020
// outside double quotes; every quote toggles that state and belongs to the
// name. The tail is returned in place, unaltered.
const char16_t* SkipProgramName(const char16_t* commandLine);
