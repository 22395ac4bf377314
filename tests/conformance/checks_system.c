/* What only the real system shows: where it loaded the launcher and its DPI awareness. Under Wine,
   known to differ in both, these report what they saw and count as skipped. */
#include "conformance.h"

#define PROCESS_PER_MONITOR_DPI_AWARE 2

void CheckSystemSpecifics(const wchar_t* launcherPath)
{
    ULONGLONG preferred = PreferredImageBase(launcherPath);
    const wchar_t* name = L"load address differs from the preferred base (ASLR)";
    if (!observedLoadAddress)
        ReportFail(name, L"expected a load address from the debugger, got none");
    else if (!preferred)
        ReportFail(name, L"expected the launcher's preferred base from its PE32+ optional header, got none "
                         L"(load address 0x%llX)", observedLoadAddress);
    else if (UnderWine())
        ReportSkip(name, L"Wine does not randomise the main image: load address 0x%llX, preferred base 0x%llX",
                   observedLoadAddress, preferred);
    else if (observedLoadAddress == preferred)
        ReportFail(name, L"expected a load address other than the preferred base 0x%llX, got 0x%llX", preferred,
                   observedLoadAddress);
    else {
        wchar_t* full = Format(L"%ls: load address 0x%llX, preferred base 0x%llX", name, observedLoadAddress, preferred);
        ReportOk(full);
        free(full);
    }

    name = L"DPI awareness of the launcher while it shows its box is per monitor (2)";
    if (!observedDpiQueried)
        ReportSkip(name, L"GetProcessDpiAwareness (shcore.dll, Windows 8.1 and later) is missing here");
    else if (UnderWine())
        ReportSkip(name, L"Wine answers 0 for any other process: got %d (HRESULT 0x%08lX)", observedDpiAwareness,
                   (unsigned long)observedDpiResult);
    else if (observedDpiResult != S_OK || observedDpiAwareness != PROCESS_PER_MONITOR_DPI_AWARE)
        ReportFail(name, L"expected S_OK and %d, got HRESULT 0x%08lX and %d", PROCESS_PER_MONITOR_DPI_AWARE,
                   (unsigned long)observedDpiResult, observedDpiAwareness);
    else
        ReportOk(name);
}
