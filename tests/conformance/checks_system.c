/* What only the real system shows: where it loaded the launcher and its DPI awareness. Wine is
   known to answer both otherwise: while it answers as known, the line says so and counts as
   passed; once its answer changes, the check fails, to be looked at again. */
#include "conformance.h"

/* The same name is an enumerator in the Windows header shellscalingapi.h; including that header
   after this line would turn its enumerator into a bare 2 and stop the build. */
#define PROCESS_PER_MONITOR_DPI_AWARE 2

/* Starts no launcher itself: it judges the observed values left by an earlier run, so it must come
   after that run. Each of the two checks reports one line, whatever the outcome. */
void CheckSystemSpecifics(const wchar_t* launcherPath)
{
    ULONGLONG preferred = PreferredImageBase(launcherPath);
    const wchar_t* name = L"load address differs from the preferred base (ASLR)";
    /* Zero stands for no address on either side, so both absences are ruled out before the
       comparison. With a preferred base of 0x140000000, a load at 0x7FF612340000 passes on Windows
       but fails under Wine, where only equality is the known answer. */
    if (!observedLoadAddress)
        ReportFail(name, L"expected a load address from the debugger, got none");
    else if (!preferred)
        ReportFail(name, L"expected the launcher's preferred base from its PE32+ optional header, got none "
                         L"(load address 0x%llX)", observedLoadAddress);
    else if (UnderWine() && observedLoadAddress == preferred)
        ReportKnown(name, L"Wine does not randomise the main image: load address 0x%llX, the preferred base",
                    observedLoadAddress);
    else if (UnderWine())
        ReportFail(name, L"expected Wine's known answer, the preferred base 0x%llX, got 0x%llX: Wine randomises now",
                   preferred, observedLoadAddress);
    else if (observedLoadAddress == preferred)
        ReportFail(name, L"expected a load address other than the preferred base 0x%llX, got 0x%llX", preferred,
                   observedLoadAddress);
    else {
        wchar_t* full = Format(L"%ls: load address 0x%llX, preferred base 0x%llX", name, observedLoadAddress, preferred);
        ReportOk(full);
        free(full);
    }

    name = L"DPI awareness of the launcher while it shows its box is per monitor (2)";
    /* Tested first, since without the query the result and the awareness hold no answer to judge.
       On Windows, S_OK with 1 fails just as an error HRESULT does. */
    if (!observedDpiQueried)
        ReportSkip(name, L"GetProcessDpiAwareness (shcore.dll, Windows 8.1 and later) is missing here");
    else if (UnderWine() && observedDpiResult == S_OK && observedDpiAwareness == 0)
        ReportKnown(name, L"Wine answers S_OK and 0 for any other process");
    else if (UnderWine())
        ReportFail(name, L"expected Wine's known answer S_OK and 0 for another process, got HRESULT 0x%08lX and %d: "
                         L"Wine answers otherwise now", (unsigned long)observedDpiResult, observedDpiAwareness);
    else if (observedDpiResult != S_OK || observedDpiAwareness != PROCESS_PER_MONITOR_DPI_AWARE)
        ReportFail(name, L"expected S_OK and %d, got HRESULT 0x%08lX and %d", PROCESS_PER_MONITOR_DPI_AWARE,
                   (unsigned long)observedDpiResult, observedDpiAwareness);
    else
        ReportOk(name);
}

void ReportMappedDriveUnresolved(const wchar_t* name, const wchar_t* drive, DWORD error)
{
    /* Zero means the drive resolved, so there is nothing to report; returning before the
       allocation leaves nothing to free. */
    if (!error)
        return;
    wchar_t* mapped = Format(L"%ls, mapped with DefineDosDeviceW", name);
    /* Error 2 under Wine is the known answer and error 3 fails; on Windows either one only skips. */
    if (UnderWine() && error == ERROR_FILE_NOT_FOUND)
        ReportKnown(mapped, L"Wine maps %ls but resolves nothing through it (GetFileAttributesW error 2)", drive);
    else if (UnderWine())
        ReportFail(mapped, L"expected Wine's known answer, error 2 through %ls, got error %lu: Wine answers otherwise now",
                   drive, error);
    else
        ReportSkip(mapped, L"%ls mapped, but the launcher is not found through it here (error %lu)", drive, error);
    free(mapped);
}
