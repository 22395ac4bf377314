/* The failures: each shows exactly one error box, ends with 1 and starts no client. */
#include "conformance.h"

/* Builds installations whose client or folder cannot be used, launches from each and hands the run
   to ExpectOneErrorBox. CheckFailure serves the cases that a bad client alone brings about. A
   folder that stops being usable needs a callback, SpoilFolder, which runs in the middle of the
   launch and shares a Spoiling with CheckFolderNotCurrent; that check restores the folder before
   it judges the run. CheckElevation expects a failure or an ordinary start, depending on whether
   the runner is elevated. */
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
    /* A NULL expectedText makes ExpectOneErrorBox accept any eight uppercase hexadecimal digits
       after the fixed words, so such a case pins the wording but not the error code. */
    if (ExpectOneErrorBox(name, &run, expectedText))
        ReportOk(name);
    FreeRun(&run);
    InstallationRemove(&installation);
}

/* How the launcher's folder stops being usable at its SetCurrentDirectoryW call. */
typedef enum { FOLDER_USABLE, FOLDER_RENAMED, FOLDER_NOT_TRAVERSABLE } FolderSpoiling;

/* Written by SpoilFolder during the launch and read once the launch has ended. Zeroed memory means
   FOLDER_USABLE, so a callback that never ran leaves RestoreFolder nothing to undo. */
typedef struct {
    const wchar_t* folder;
    wchar_t* away;
    FolderSpoiling how;
    DWORD renameError;
    DWORD denyError;
    PSECURITY_DESCRIPTOR saved; /* the folder's own access list, put back after */
    DWORD expectedError; /* what SetCurrentDirectoryW gives this program for the folder then */
} Spoiling;

/* Everyone is denied FILE_TRAVERSE of the folder itself (bypassing traverse checks spares only the
   folders on the way to it). */
static int DenyTraverse(Spoiling* spoiling)
{
    DWORD size = 0;
    /* Called without a buffer, this only reports the size needed. If the list cannot be read the
       folder is left alone, since there would be nothing to put back. */
    GetFileSecurityW(spoiling->folder, DACL_SECURITY_INFORMATION, NULL, 0, &size);
    spoiling->saved = size ? malloc(size) : NULL;
    if (!spoiling->saved || !GetFileSecurityW(spoiling->folder, DACL_SECURITY_INFORMATION, spoiling->saved, size, &size))
        return 0;
    SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
    PSID everyone = NULL;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return 0;
    /* Each entry's structure already holds the first four bytes of its SID, so this is a little
       more than needed: 8 + 2 * (12 + 12) = 56 bytes for the 12-byte SID of Everyone, where 48
       would do. */
    DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone));
    ACL* acl = malloc(aclSize);
    SECURITY_DESCRIPTOR denying;
    /* Entries are tried in order, so the denial has to precede the grant of full access, which
       would otherwise allow traversal first. The grant keeps every other right, among them the one
       to change the list back. */
    int denied = InitializeAcl(acl, aclSize, ACL_REVISION) &&
                 AddAccessDeniedAce(acl, ACL_REVISION, FILE_TRAVERSE, everyone) &&
                 AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, everyone) &&
                 InitializeSecurityDescriptor(&denying, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorDacl(&denying, TRUE, acl, FALSE) &&
                 SetFileSecurityW(spoiling->folder, DACL_SECURITY_INFORMATION, &denying);
    free(acl);
    FreeSid(everyone);
    return denied;
}

/* 0 when this program can make the folder current, else the error it gets. */
static DWORD SetCurrentDirectoryError(const wchar_t* folder)
{
    wchar_t here[PATH_CAPACITY];
    if (!GetCurrentDirectoryW(PATH_CAPACITY, here))
        return 0;
    if (!SetCurrentDirectoryW(folder))
        return GetLastError();
    /* A process keeps its current folder open, so staying here would get in the way of renaming or
       removing it later. */
    SetCurrentDirectoryW(here);
    return 0;
}

/* While the launcher is stopped at its SetCurrentDirectoryW call. Windows may refuse to rename a
   folder that holds a running image; then the folder is made one that may not be traversed. */
static void SpoilFolder(void* context)
{
    Spoiling* spoiling = context;
    if (MoveFileW(spoiling->folder, spoiling->away)) {
        spoiling->how = FOLDER_RENAMED;
    } else {
        spoiling->renameError = GetLastError();
        if (DenyTraverse(spoiling))
            spoiling->how = FOLDER_NOT_TRAVERSABLE;
        else
            spoiling->denyError = GetLastError();
    }
    /* The error is measured while the folder is still spoiled, because a folder that is gone and
       one that denies traversal give different codes. */
    if (spoiling->how != FOLDER_USABLE)
        spoiling->expectedError = SetCurrentDirectoryError(spoiling->folder);
}

static void RestoreFolder(Spoiling* spoiling)
{
    /* Only the change that was really made is undone. This has to happen before
       InstallationRemove, so that the folder is back at the path the installation knows. */
    if (spoiling->how == FOLDER_RENAMED)
        MoveFileW(spoiling->away, spoiling->folder);
    else if (spoiling->how == FOLDER_NOT_TRAVERSABLE)
        SetFileSecurityW(spoiling->folder, DACL_SECURITY_INFORMATION, spoiling->saved);
}

static void CheckFolderNotCurrent(void)
{
    const wchar_t* name = L"a folder that cannot be made current: one box \"SetCurrentDirectoryW() error with %lu.\\n\", "
                          L"exit 1";
    Installation installation;
    if (!InstallationCreate(&installation, L"Unusable", CLIENT_PROBE)) {
        ReportFail(name, L"expected an installation folder, got none");
        return;
    }
    Spoiling spoiling = {0};
    spoiling.folder = installation.folder;
    spoiling.away = Format(L"%ls away", installation.folder);
    LaunchRequest request = {installation.launcher, L"L -a", NULL, -1, FALSE, 1, 0, SpoilFolder, &spoiling};
    Run run;
    RunLauncher(&installation, &request, &run);
    RestoreFolder(&spoiling);
    /* Without this call the callback had no occasion to run, and how would still say
       FOLDER_USABLE; testing the count first reports that as a failure and not as a skip. */
    if (run.launch.calls[CALL_SET_CURRENT_DIRECTORY] == 0) {
        ReportFail(name, L"expected a SetCurrentDirectoryW call, got none (exit %lu, %d box(es))", run.launch.exitCode,
                   run.launch.boxes.count);
    } else if (spoiling.how == FOLDER_USABLE) {
        ReportSkip(name, L"not applicable here: the folder could neither be renamed (error %lu) nor denied traversal "
                         L"(error %lu)", spoiling.renameError, spoiling.denyError);
    } else if (!spoiling.expectedError) {
        ReportSkip(name, L"not applicable here: the folder, %ls, could still be made current",
                   spoiling.how == FOLDER_RENAMED ? L"renamed away" : L"denied traversal");
    } else {
        char expected[64];
        /* Error 5 gives "SetCurrentDirectoryW() error with 5.\n". Even a ten-digit code needs only
           47 bytes with the terminator. */
        snprintf(expected, sizeof expected, "SetCurrentDirectoryW() error with %lu.\n", spoiling.expectedError);
        if (ExpectOneErrorBox(name, &run, expected)) {
            wchar_t* full = Format(L"%ls: the folder %ls, error %lu", name,
                                   spoiling.how == FOLDER_RENAMED ? L"renamed away" : L"denied traversal",
                                   spoiling.expectedError);
            ReportOk(full);
            free(full);
        }
    }
    FreeRun(&run);
    free(spoiling.saved);
    free(spoiling.away);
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
    CheckFolderNotCurrent();
}

/* The client copy's manifest, read back as data: does it demand elevation? */
static int DemandsElevation(const wchar_t* client)
{
    /* Mapped as data, the client's code does not run and its manifest can be read whatever rights
       it demands. */
    HMODULE image = LoadLibraryExW(client, NULL, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC resource = image ? FindResourceW(image, MAKEINTRESOURCEW(1), (LPCWSTR)RT_MANIFEST) : NULL;
    HGLOBAL loaded = resource ? LoadResource(image, resource) : NULL;
    const char* manifest = loaded ? LockResource(loaded) : NULL;
    DWORD size = resource ? SizeofResource(image, resource) : 0;
    int demands = 0;
    static const char level[] = "level=\"requireAdministrator\"";
    /* The resource is not zero-terminated, so the search goes by size. The sought text has 28
       bytes: in a manifest of 100 bytes the last position tried is 72. */
    for (DWORD at = 0; manifest && at + sizeof level - 1 <= size && !demands; ++at)
        demands = memcmp(manifest + at, level, sizeof level - 1) == 0;
    if (image)
        FreeLibrary(image);
    return demands;
}

/* A client whose manifest demands elevation, started: from an elevated runner (UAC off, an
   elevated prompt, or Wine 8, where every process has a full token) as Windows starts it, when
   wine is NULL; else from a runner that Wine 10 reports as not elevated, where Windows refuses it
   with 740: a known difference for exactly that answer (the client ran, no box, exit 0), any
   other answer failing, so that a Wine that mends it is seen. */
static void CheckElevatedClientStarts(const wchar_t* name, const char* wine)
{
    Installation installation;
    if (!InstallationCreate(&installation, L"Elevated client", CLIENT_ELEVATED) || !DemandsElevation(installation.client)) {
        ReportFail(name, L"expected a client copy whose manifest demands elevation, got none");
    } else {
        LaunchRequest request = {installation.launcher, L"L -a", NULL, -1, FALSE, 1, 0, NULL, NULL};
        Run run;
        RunLauncher(&installation, &request, &run);
        const LaunchResult* launch = &run.launch;
        if (!wine) {
            if (ExpectLaunched(name, &run))
                ReportOk(name);
        } else if (launch->started && !launch->timedOut && launch->exitCode == 0 && launch->boxes.count == 0 &&
                   run.clientRan) {
            ReportKnown(name, L"Wine %hs starts it from a runner it reports as not elevated: the client ran, no box, "
                              L"exit 0", wine);
        } else {
            ReportFail(name, L"expected Wine %hs's known answer (the client ran, no box, exit 0), got exit %lu, %d "
                             L"box(es), %ls", wine, launch->exitCode, launch->boxes.count,
                       run.clientRan ? L"the client ran" : L"no client");
        }
        FreeRun(&run);
    }
    InstallationRemove(&installation);
}

void CheckElevation(void)
{
    const wchar_t* refused = L"a client that demands elevation: one box with 0x000002E4 (740), exit 1";
    const char* wine = WineVersion();
    if (RunnerIsElevated())
        CheckElevatedClientStarts(L"a client that demands elevation, from an elevated runner: started, exit 0", NULL);
    else if (wine && strncmp(wine, "10.", 3) == 0)
        CheckElevatedClientStarts(refused, wine);
    else
        CheckFailure(refused, L"Elevated client", CLIENT_ELEVATED, "Create process failed, error = 0x000002E4\n", 0);
}
