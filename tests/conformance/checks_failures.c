/* The failures: each shows exactly one error box, ends with 1 and starts no client. */
#include "conformance.h"

#define NOT_FOUND_TEXT "Zorvane \xF1lient not found.\n"

static void CheckFailure(const wchar_t* name, const wchar_t* folder, ClientKind kind, const char* expectedText,
                         int queryDpi)
{
    Installation installation;
    if (!InstallationCreate(&installation, folder, kind)) {
        ReportFail(name, L"expected an installation folder, got none");
        return;
    }
    LaunchRequest request = {installation.launcher, L"L -a", NULL, -1, FALSE, 1, queryDpi};
    Run run;
    RunLauncher(&installation, &request, &run);
    if (ExpectOneErrorBox(name, &run, expectedText))
        ReportOk(name);
    FreeRun(&run);
    InstallationRemove(&installation);
}

void CheckFailures(void)
{
    CheckFailure(L"client missing: one box \"Zorvane \\xF1lient not found.\\n\", exit 1", L"Missing", CLIENT_NONE,
                 NOT_FOUND_TEXT, 1);
    CheckFailure(L"a folder at the client path: one box \"Create process failed\", exit 1, no client", L"Folder client",
                 CLIENT_FOLDER, NULL, 0);
    CheckFailure(L"a client file that is not a program: one box \"Create process failed\", exit 1, no client",
                 L"Text client", CLIENT_TEXT, NULL, 0);
}

void CheckElevation(void)
{
    const wchar_t* name = L"a client that demands elevation: one box with 0x000002E4 (740), exit 1";
    if (RunnerIsElevated()) {
        ReportSkip(name, L"the runner is elevated (%ls), so such a client simply starts",
                   UnderWine() ? L"under Wine every process has a full token" : L"UAC off or an elevated prompt");
        return;
    }
    CheckFailure(name, L"Elevated client", CLIENT_ELEVATED, "Create process failed, error = 0x000002E4\n", 0);
}
