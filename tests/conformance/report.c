/* The program's lines: to its console (WriteConsoleW) or, when its output is a file or a pipe,
   as UTF-8 (WriteFile); the same lines to the --report file. */
#include "conformance.h"

/* Turns the outcome of each check into one line, counts it, and sends it to standard output and,
   when one is open, to the report file. ReportStart chooses the destinations and has to run first:
   until then both handles are unusable and lines go nowhere. Outcomes pass through ReportCheck,
   which raises one counter and attaches any rerun note; ReportFinish prints the totals, closes the
   file and returns the failure count. */
static HANDLE output;
static int outputIsConsole;
static HANDLE reportFile = INVALID_HANDLE_VALUE;
/* known is a subset of passed, because ReportKnown raises both; adding it to the totals would
   count those checks twice. */
static int passed, failed, skipped, known;

void ReportStart(const wchar_t* reportPath)
{
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    /* GetConsoleMode fails for a file or pipe, which is how redirected output is told from a
       console. */
    outputIsConsole = output && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode);
    if (reportPath) {
        reportFile = CreateFileW(reportPath, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
        /* output is already set here, so this line still reaches it; the run then goes on without
           a report file. */
        if (reportFile == INVALID_HANDLE_VALUE)
            ReportLine(L"(the report file could not be created: error %lu)", GetLastError());
    }
}

int ReportWritesToConsole(void)
{
    return outputIsConsole;
}

static void WriteUtf8(HANDLE file, const wchar_t* text, int length)
{
    /* The first call only measures. The explicit length leaves out the terminator, so none is
       written: "é\r\n" is 3 units and becomes 4 bytes. */
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, NULL, 0, NULL, NULL);
    char* bytes = malloc((size_t)size + 1);
    WideCharToMultiByte(CP_UTF8, 0, text, length, bytes, size, NULL, NULL);
    DWORD written;
    WriteFile(file, bytes, (DWORD)size, &written, NULL);
    free(bytes);
}

/* A check's line says when its launches were run again after Wine's internal error, and when
   one met it in every run. */
static wchar_t* WithRerunNote(wchar_t* line)
{
    /* Reading and zeroing in one step charges each rerun to just one check's line, the next one
       reported. Plain ReportLine calls leave the counters alone. */
    LONG reruns = InterlockedExchange(&wineInternalErrorReruns, 0);
    LONG inEveryRun = InterlockedExchange(&wineInternalErrorInEveryRun, 0);
    if (!reruns && !inEveryRun)
        return line;
    wchar_t* noted = inEveryRun ? Format(L"%ls (" WINE_INTERNAL_ERROR_FAILURE L", %ld launch(es) run again)", line, reruns)
                                : Format(L"%ls (%ld launch(es) run again after Wine's internal error %d)", line, reruns,
                                         WINE_INTERNAL_ERROR);
    /* The line passed in is owned here: it is either returned itself or freed and replaced, so the
       caller frees only the result. */
    free(line);
    return noted;
}

static void WriteLine(const wchar_t* line)
{
    wchar_t* text = Format(L"%ls\r\n", line);
    int length = (int)wcslen(text);
    DWORD written;
    if (outputIsConsole)
        WriteConsoleW(output, text, (DWORD)length, &written, NULL);
    else if (output && output != INVALID_HANDLE_VALUE)
        WriteUtf8(output, text, length);
    if (reportFile != INVALID_HANDLE_VALUE)
        WriteUtf8(reportFile, text, length);
    free(text);
}

void ReportLine(const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    wchar_t* line = FormatList(format, arguments);
    va_end(arguments);
    WriteLine(line);
    free(line);
}

/* One check's line: "ok NAME", or its kind, its name and why. */
static void ReportCheck(int* count, const wchar_t* kind, const wchar_t* name, const wchar_t* why)
{
    ++*count;
    wchar_t* line = WithRerunNote(why ? Format(L"%ls %ls: %ls", kind, name, why) : Format(L"%ls %ls", kind, name));
    WriteLine(line);
    free(line);
}

void ReportOk(const wchar_t* name)
{
    ReportCheck(&passed, L"ok", name, NULL);
}

/* A check's line with its reason, counted as failed or skipped. */
static void ReportWhy(int* count, const wchar_t* kind, const wchar_t* name, const wchar_t* format, va_list arguments)
{
    wchar_t* why = FormatList(format, arguments);
    ReportCheck(count, kind, name, why);
    free(why);
}

void ReportFail(const wchar_t* name, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ReportWhy(&failed, L"FAIL", name, format, arguments);
    va_end(arguments);
}

void ReportKnown(const wchar_t* name, const wchar_t* format, ...)
{
    ++known;
    va_list arguments;
    va_start(arguments, format);
    /* Counting under passed keeps a known difference from making the run fail. */
    ReportWhy(&passed, L"known", name, format, arguments);
    va_end(arguments);
}

void ReportSkip(const wchar_t* name, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ReportWhy(&skipped, L"skip", name, format, arguments);
    va_end(arguments);
}

int ReportFinish(void)
{
    if (known)
        ReportLine(L"(%d of the passed are known differences of Wine from Windows: the \"known\" lines)", known);
    ReportLine(L"%d passed, %d failed, %d skipped", passed, failed, skipped);
    if (reportFile != INVALID_HANDLE_VALUE)
        CloseHandle(reportFile);
    /* Forgetting the closed handle makes WriteLine skip the file for later lines, such as the
       prompt to press Enter. */
    reportFile = INVALID_HANDLE_VALUE;
    return failed;
}
