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
    LaunchRequest request = {installation.launcher, L"L -a", NULL, -1, FALSE, 1, queryDpi, NULL, NULL};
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

/* The client copy's manifest, read back as data: does it demand elevation? */
static int DemandsElevation(const wchar_t* client)
{
    HMODULE image = LoadLibraryExW(client, NULL, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC resource = image ? FindResourceW(image, MAKEINTRESOURCEW(1), (LPCWSTR)RT_MANIFEST) : NULL;
    HGLOBAL loaded = resource ? LoadResource(image, resource) : NULL;
    const char* manifest = loaded ? LockResource(loaded) : NULL;
    DWORD size = resource ? SizeofResource(image, resource) : 0;
    int demands = 0;
    static const char level[] = "level=\"requireAdministrator\"";
    for (DWORD at = 0; manifest && at + sizeof level - 1 <= size && !demands; ++at)
        demands = memcmp(manifest + at, level, sizeof level - 1) == 0;
    if (image)
        FreeLibrary(image);
    return demands;
}

void CheckElevation(void)
{
    const wchar_t* name = L"a client that demands elevation: one box with 0x000002E4 (740), exit 1";
    if (RunnerIsElevated()) {
        /* What can be shown here: the copy is made and its manifest demands elevation. */
        Installation installation;
        int prepared = InstallationCreate(&installation, L"Elevated client", CLIENT_ELEVATED) &&
                       DemandsElevation(installation.client);
        InstallationRemove(&installation);
        if (!prepared)
            ReportFail(name, L"expected a client copy whose manifest demands elevation, got none");
        else
            ReportSkip(name, L"the runner is elevated (%ls), so such a client simply starts; its copy was made",
                       UnderWine() ? L"under Wine every process has a full token" : L"UAC off or an elevated prompt");
        return;
    }
    CheckFailure(name, L"Elevated client", CLIENT_ELEVATED, "Create process failed, error = 0x000002E4\n", 0);
}
