/* Launchers installed at long paths: the own path of 2,047 code units that the launcher still
   takes (beyond MAX_PATH it cannot make that folder current on Windows), and own paths of 2,048
   units and more, which it refuses with the GetModuleFileNameW message and code 122. The folders
   are made through the \\?\ form; a system that starts no program there cannot show the case. */
#include "conformance.h"

#define LONG_PREFIX L"\\\\?\\"
#define FOLDER_PART 100 /* units of each folder name on the way down */
#define OWN_PATH_REFUSED_TEXT "GetModuleFileNameW() error with 122.\n"
#define CURRENT_FOLDER_TEXT "SetCurrentDirectoryW() error with "

static wchar_t* Prefixed(const wchar_t* path)
{
    return Format(L"%ls%ls", LONG_PREFIX, path);
}

/* A folder under the installation root whose launcher path has exactly launcherUnits units. */
static wchar_t* LongFolder(int launcherUnits)
{
    int folderUnits = launcherUnits - 1 - (int)wcslen(LAUNCHER_NAME);
    wchar_t* folder = malloc(((size_t)folderUnits + 1) * sizeof(wchar_t));
    int length = swprintf(folder, (size_t)folderUnits + 1, L"%ls\\Long %d", InstallationRoot(), launcherUnits);
    while (length < folderUnits) {
        int remaining = folderUnits - length;
        int part = remaining > 2 * (FOLDER_PART + 1) ? FOLDER_PART : remaining - 1;
        folder[length++] = L'\\';
        for (int i = 0; i < part; ++i)
            folder[length++] = L'a' + (wchar_t)(i % 26);
    }
    folder[length] = L'\0';
    return folder;
}

/* Each folder on the way down, then the launcher and the probe client, all through the \\?\ form. */
static int Install(const Installation* installation, const wchar_t* launcherSource, const char* client,
                   size_t clientSize)
{
    wchar_t* path = Prefixed(installation->folder);
    size_t rootLength = wcslen(LONG_PREFIX) + wcslen(InstallationRoot());
    int ok = 1;
    for (size_t at = rootLength + 1; ok && path[at - 1]; ++at) {
        if (path[at] != L'\\' && path[at] != L'\0')
            continue;
        wchar_t kept = path[at];
        path[at] = L'\0';
        ok = CreateDirectoryW(path, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
        path[at] = kept;
    }
    wchar_t* launcher = Prefixed(installation->launcher);
    wchar_t* retail = Format(L"%ls\\_retail_", path);
    wchar_t* x64 = Format(L"%ls\\x86_64", retail);
    wchar_t* clientPath = Prefixed(installation->client);
    ok = ok && CopyFileW(launcherSource, launcher, FALSE) && CreateDirectoryW(retail, NULL) &&
         CreateDirectoryW(x64, NULL) && WriteFileBytes(clientPath, client, clientSize);
    free(clientPath);
    free(x64);
    free(retail);
    free(launcher);
    free(path);
    return ok;
}

/* The outcome the launcher must give: the box of the refused own path at 2,048 units and more;
   at 2,047 the box of the folder it cannot make current beyond MAX_PATH. */
static void ExpectOutcome(const wchar_t* name, int units, const Run* run, int startedPrefixed)
{
    const LaunchResult* launch = &run->launch;
    if (units + (startedPrefixed ? (int)wcslen(LONG_PREFIX) : 0) >= PATH_CAPACITY) {
        if (units < PATH_CAPACITY)
            ReportSkip(name, L"this system starts it only through the \\\\?\\ form, which may give the launcher its "
                             L"path with the prefix, beyond %d units", PATH_CAPACITY - 1);
        else if (ExpectOneErrorBox(name, run, OWN_PATH_REFUSED_TEXT))
            ReportOk(name);
        return;
    }
    /* The code is the system's own; the text around it is the launcher's. */
    if (strncmp(launch->trapText, CURRENT_FOLDER_TEXT, strlen(CURRENT_FOLDER_TEXT)) != 0) {
        wchar_t* got = DescribeBytes(launch->trapText);
        ReportFail(name, L"expected the box \"%hs%%lu.\\n\", got MessageBoxA's text %ls", CURRENT_FOLDER_TEXT, got);
        free(got);
    } else if (ExpectOneErrorBox(name, run, launch->trapText)) {
        ReportOk(name);
    }
}

void CheckLongPaths(const wchar_t* launcherSource)
{
    static const int UNITS[] = {PATH_CAPACITY - 1, PATH_CAPACITY, PATH_CAPACITY + 1000};
    size_t clientSize;
    const char* client = ClientImage(&clientSize);
    for (size_t i = 0; i < sizeof UNITS / sizeof UNITS[0]; ++i) {
        int units = UNITS[i];
        wchar_t* name = Format(L"a launcher whose own path has %d units: %ls", units,
                               units < PATH_CAPACITY ? L"taken; beyond MAX_PATH on Windows the SetCurrentDirectoryW box"
                                                     : L"one box \"GetModuleFileNameW() error with 122.\\n\", exit 1");
        Installation installation = {0};
        installation.folder = LongFolder(units);
        installation.launcher = Join(installation.folder, LAUNCHER_NAME);
        installation.client = Join(installation.folder, CLIENT_RELATIVE);
        wchar_t* record = Join(installation.folder, CLIENT_RECORD_FILE);
        installation.record = Prefixed(record);
        free(record);
        if (!client || !Install(&installation, launcherSource, client, clientSize)) {
            ReportSkip(name, L"not applicable: this system makes no such installation (error %lu)", GetLastError());
        } else {
            /* The plain form first, where it starts nothing the \\?\ form; under Wine only the
               latter: Wine 8's CreateProcessW crashes its caller on a plain name of 1,500 units. */
            wchar_t* prefixed = Prefixed(installation.launcher);
            LaunchRequest request = {UnderWine() ? prefixed : installation.launcher, L"L", NULL, -1, FALSE, 1, 0, NULL, NULL};
            Run run;
            RunLauncher(&installation, &request, &run);
            int startedPrefixed = UnderWine();
            DWORD plainError = run.launch.startError;
            if (!run.launch.started && !UnderWine()) {
                FreeRun(&run);
                request.application = prefixed;
                RunLauncher(&installation, &request, &run);
                startedPrefixed = 1;
            }
            if (run.launch.started)
                ExpectOutcome(name, units, &run, startedPrefixed);
            else if (UnderWine() && (run.launch.startError == ERROR_FILE_NOT_FOUND ||
                                     run.launch.startError == ERROR_PATH_NOT_FOUND))
                ReportKnown(name, L"Wine starts no program beyond MAX_PATH: CreateProcessW error %lu through the "
                                  L"\\\\?\\ form (a plain name of 1,500 units or more crashes Wine's caller)",
                            run.launch.startError);
            else if (UnderWine())
                ReportFail(name, L"expected Wine's known answer, CreateProcessW error 2 or 3 through the \\\\?\\ form, "
                                 L"got error %lu: Wine answers otherwise now", run.launch.startError);
            else
                ReportSkip(name, L"not applicable: this system starts no program there (CreateProcessW error %lu, "
                                 L"%lu through the \\\\?\\ form)", plainError, run.launch.startError);
            FreeRun(&run);
            free(prefixed);
        }
        wchar_t* top = Format(L"%ls%ls\\Long %d", LONG_PREFIX, InstallationRoot(), units);
        RemoveTree(top);
        free(top);
        free(installation.folder);
        free(installation.launcher);
        free(installation.client);
        free(installation.record);
        free(name);
    }
}
