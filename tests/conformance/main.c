/* "Zorvane Launcher Conformance.exe" [LAUNCHER] [--signer NAME] [--report FILE] [--only GROUP ...]

   Tests the launcher at LAUNCHER (default: Zorvane Launcher.exe in this program's folder) in
   installation folders of its own under the temporary folder, one line per check, and ends with
   "N passed, M failed, K skipped"; exits 0 exactly when nothing failed. With --signer, the
   launcher's signature must be trusted and its signer's common name NAME. With --only, it makes
   only the checks of the groups named (GROUPS below). A copy of this program is the probe client:
   started from a client path, it records how it was started instead. */
#include "conformance.h"

/* The groups of checks, in the order a run makes them. */
enum Group { GROUP_IMAGE, GROUP_COMMAND_LINES, GROUP_FAILURES, GROUP_RUNNING, GROUP_INSTALLATION_FOLDERS,
             GROUP_LONG_TAILS, GROUP_ELEVATION, GROUP_TOGETHER, GROUP_SYSTEM, GROUP_LONG_PATHS, GROUP_COUNT };
static const wchar_t* const GROUPS[GROUP_COUNT] = {
    [GROUP_IMAGE] = L"image", [GROUP_COMMAND_LINES] = L"command-lines", [GROUP_FAILURES] = L"failures",
    [GROUP_RUNNING] = L"running", [GROUP_INSTALLATION_FOLDERS] = L"installation-folders",
    [GROUP_LONG_TAILS] = L"long-tails", [GROUP_ELEVATION] = L"elevation", [GROUP_TOGETHER] = L"together",
    [GROUP_SYSTEM] = L"system", [GROUP_LONG_PATHS] = L"long-paths"};
static int groupsWanted[GROUP_COUNT];
static int groupsNamed;

static int NameGroup(const wchar_t* name)
{
    for (int i = 0; i < GROUP_COUNT; ++i) {
        if (wcscmp(GROUPS[i], name) == 0) {
            groupsWanted[i] = 1;
            groupsNamed = 1;
            return 1;
        }
    }
    return 0;
}

static int Wanted(enum Group group)
{
    return !groupsNamed || groupsWanted[group];
}

static wchar_t* OwnPath(void)
{
    wchar_t* path = malloc(32768 * sizeof(wchar_t));
    DWORD length = GetModuleFileNameW(NULL, path, 32768);
    path[length < 32768 ? length : 0] = L'\0';
    return path;
}

static wchar_t* FullPath(const wchar_t* path)
{
    wchar_t* full = malloc(32768 * sizeof(wchar_t));
    if (!GetFullPathNameW(path, 32768, full, NULL))
        wcscpy(full, path);
    return full;
}

static wchar_t* DefaultLauncher(const wchar_t* self)
{
    wchar_t* folder = Duplicate(self);
    wchar_t* cut = wcsrchr(folder, L'\\');
    if (cut)
        cut[1] = L'\0';
    wchar_t* launcher = Format(L"%ls%ls", folder, LAUNCHER_NAME);
    free(folder);
    return launcher;
}

/* Started from Explorer the console closes with the program; under Wine nobody could answer. */
static void WaitForEnterInOwnConsole(void)
{
    DWORD processes[2];
    if (!ReportWritesToConsole() || UnderWine() || GetConsoleProcessList(processes, 2) != 1)
        return;
    ReportLine(L"Press Enter to close this window.");
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    wchar_t buffer[16];
    DWORD got;
    ReadConsoleW(input, buffer, 16, &got, NULL);
}

/* The installation folders go also when the run breaks off: a crash or Ctrl+C. */
static LONG WINAPI RemoveFoldersOnCrash(EXCEPTION_POINTERS* exception)
{
    (void)exception;
    InstallationTearDown();
    return EXCEPTION_CONTINUE_SEARCH;
}

static BOOL WINAPI RemoveFoldersOnBreak(DWORD event)
{
    (void)event;
    InstallationTearDown();
    return FALSE;
}

static int Usage(void)
{
    ReportLine(L"usage: \"Zorvane Launcher Conformance.exe\" [LAUNCHER] [--signer NAME] [--report FILE]"
               L" [--only GROUP ...]");
    wchar_t* groups = Duplicate(L"groups:");
    for (int i = 0; i < GROUP_COUNT; ++i) {
        wchar_t* longer = Format(L"%ls %ls", groups, GROUPS[i]);
        free(groups);
        groups = longer;
    }
    ReportLine(L"%ls", groups);
    free(groups);
    return 2;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t* self = OwnPath();
    if (IsClientPath(self))
        return RunAsClient(self);

    const wchar_t* launcherArgument = NULL;
    const wchar_t* reportPath = NULL;
    const wchar_t* signer = NULL;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--report") == 0 && i + 1 < argc)
            reportPath = argv[++i];
        else if (wcscmp(argv[i], L"--signer") == 0 && i + 1 < argc && argv[i + 1][0])
            signer = argv[++i];
        else if (wcscmp(argv[i], L"--only") == 0 && i + 1 < argc && NameGroup(argv[i + 1]))
            ++i;
        else if (argv[i][0] != L'-' && !launcherArgument)
            launcherArgument = argv[i];
        else {
            ReportStart(NULL);
            return Usage();
        }
    }
    ReportStart(reportPath);
    wchar_t* launcher = launcherArgument ? FullPath(launcherArgument) : DefaultLauncher(self);
    ReportHeader(launcher);
    ReportSignature(launcher, signer);
    if (GetFileAttributesW(launcher) == INVALID_FILE_ATTRIBUTES) {
        ReportFail(L"launcher", L"expected a launcher at the given path, got error %lu", GetLastError());
        ReportFinish();
        WaitForEnterInOwnConsole();
        return 1;
    }
    if (Wanted(GROUP_IMAGE))
        CheckImageFile(launcher);
    SetEnvironmentVariableW(ENVIRONMENT_NAME, ENVIRONMENT_VALUE);
    int failed;
    if (InstallationSetUp(launcher, self)) {
        SetUnhandledExceptionFilter(RemoveFoldersOnCrash);
        SetConsoleCtrlHandler(RemoveFoldersOnBreak, TRUE);
        wchar_t* root = DescribePath(InstallationRoot());
        ReportLine(L"installation folders under: %ls", root);
        free(root);
        if (Wanted(GROUP_COMMAND_LINES))
            CheckCommandLines();
        if (Wanted(GROUP_FAILURES))
            CheckFailures();
        if (Wanted(GROUP_RUNNING))
            CheckRunning();
        if (Wanted(GROUP_INSTALLATION_FOLDERS))
            CheckInstallationFolders();
        if (Wanted(GROUP_LONG_TAILS))
            CheckLongTails();
        if (Wanted(GROUP_ELEVATION))
            CheckElevation();
        if (Wanted(GROUP_TOGETHER))
            CheckTogether();
        if (Wanted(GROUP_SYSTEM))
            CheckSystemSpecifics(launcher);
        if (Wanted(GROUP_LONG_PATHS))
            CheckLongPaths(launcher);
        InstallationTearDown();
        if (GetFileAttributesW(InstallationRoot()) != INVALID_FILE_ATTRIBUTES)
            ReportFail(L"clean-up", L"expected the installation folders removed, got %ls still there", InstallationRoot());
    } else {
        ReportFail(L"installation folders", L"expected them set up, got the error above");
    }
    failed = ReportFinish();
    WaitForEnterInOwnConsole();
    free(launcher);
    free(self);
    return failed ? 1 : 0;
}
