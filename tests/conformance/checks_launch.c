/* The checks of launches that start the client: the command-line table, how the client is
   started, installation folders, the longest tails and many launchers at once. */
#include "conformance.h"

/* Runs launches that should start the client and compares what the client recorded about itself,
   or what was observed of the launcher's calls, with what the installation and the request imply.
   Most checks create an installation, pass a request to RunLauncher, test the run with
   ExpectLaunched and then with ExpectText, and free the run before the next one, because
   RunLauncher clears a Run without releasing it. CheckTogether instead calls Launch from many
   threads and counts the clients in a shared log. */
static LaunchRequest Request(const Installation* installation, const wchar_t* commandLine)
{
    LaunchRequest request = {installation->launcher, commandLine, NULL, -1, FALSE, 1, 0, NULL, NULL};
    return request;
}

/* Without a tail the client gets the bare command, with no blank after it; the tail "-a" gives the
   command, one blank and "-a". The caller frees the result. */
static wchar_t* ClientCommandLine(const wchar_t* tail)
{
    return tail ? Format(L"%ls %ls", CLIENT_COMMAND, tail) : Duplicate(CLIENT_COMMAND);
}

/* The inner description is copied into the result and freed here, so the caller has only the
   returned text to free. */
static wchar_t* NamedDifference(const wchar_t* what, const wchar_t* expected, const wchar_t* got)
{
    wchar_t* difference = DescribeDifference(expected, got);
    wchar_t* described = Format(L"%ls: %ls", what, difference);
    free(difference);
    return described;
}

/* A missing text counts as a mismatch. Success is not reported here but only returned, so that
   callers can chain several comparisons with && and report once; the first mismatch ends the chain
   with its single failure. */
static int ExpectText(const wchar_t* name, const wchar_t* what, const wchar_t* expected, const wchar_t* got)
{
    if (got && wcscmp(expected, got) == 0)
        return 1;
    wchar_t* difference = NamedDifference(what, expected, got);
    ReportFail(name, L"%ls", difference);
    free(difference);
    return 0;
}

/* %ls in a case stands for the launcher's own path in quotes. */
static const struct {
    const wchar_t* label;
    /* This is a format string, so a literal percent sign would have to be doubled. Rows without
       %ls simply leave the quoted path unused; they can name any program, because the request
       gives the launcher's path separately. */
    const wchar_t* commandLine;
    /* Also a format string, because a leading blank makes the program name empty and turns the
       launcher's quoted path into part of the tail. */
    const wchar_t* tail; /* NULL: the client gets no tail */
} COMMAND_LINES[] = {
    {L"no tail", L"%ls", NULL},
    {L"a tail", L"%ls -window 2", L"-window 2"},
    {L"only blanks and tabs after the name", L"%ls  \t ", NULL},
    {L"blanks and tabs between the name and the tail", L"%ls \t \t-a  b\tc", L"-a  b\tc"},
    {L"a tab ends the name", L"%ls\t-a", L"-a"},
    {L"inner quotes and backslashes", L"%ls  -name \"a b\" c\\\" d\\\\", L"-name \"a b\" c\\\" d\\\\"},
    {L"trailing blanks and tabs kept", L"%ls -a \t ", L"-a \t "},
    {L"unquoted name", L"Launcher -a b", L"-a b"},
    {L"quoted name with blanks", L"\"C:\\Some Folder\\Zorvane Launcher.exe\" -a", L"-a"},
    {L"quotes inside the name", L"ab\"c d\"e -x", L"-x"},
    {L"a quote left open takes the whole line", L"\"Zorvane Launcher.exe -a b", NULL},
    {L"control characters end the name and stay in the tail", L"%ls\x01\x1f-a\x01" L"b\x7f", L"-a\x01" L"b\x7f"},
    {L"letters outside ASCII", L"%ls -n Z\x00f6rvane \x00d1 \x0423\x0441\x0442", L"-n Z\x00f6rvane \x00d1 \x0423\x0441\x0442"},
    {L"characters outside the BMP", L"%ls \xd83d\xde00 x\xd801\xdc37", L"\xd83d\xde00 x\xd801\xdc37"},
    {L"unpaired surrogates", L"%ls a\xd800" L"b\xdc00 \xdbff", L"a\xd800" L"b\xdc00 \xdbff"},
    {L"a no-break space does not end the name", L"Zorvane\x00a0Launcher -a", L"-a"},
    {L"empty program name", L"\"\" -a", L"-a"},
    {L"a leading blank leaves the program name empty", L" %ls -a", L"%ls -a"},
    {L"a tail that starts with a quote", L"%ls \"x y\" z", L"\"x y\" z"},
};

void CheckCommandLines(void)
{
    Installation installation;
    if (!InstallationCreate(&installation, L"Zorvane", CLIENT_PROBE)) {
        ReportFail(L"command lines", L"expected an installation folder, got none");
        return;
    }
    wchar_t* quoted = Format(L"\"%ls\"", installation.launcher);
    for (size_t i = 0; i < sizeof COMMAND_LINES / sizeof COMMAND_LINES[0]; ++i) {
        wchar_t* name = Format(L"command line: %ls", COMMAND_LINES[i].label);
        wchar_t* commandLine = Format(COMMAND_LINES[i].commandLine, quoted);
        wchar_t* tail = COMMAND_LINES[i].tail ? Format(COMMAND_LINES[i].tail, quoted) : NULL;
        wchar_t* expected = ClientCommandLine(tail);
        LaunchRequest request = Request(&installation, commandLine);
        Run run;
        RunLauncher(&installation, &request, &run);
        if (ExpectLaunched(name, &run) && ExpectText(name, L"the client's command line", expected, run.client.commandLine))
            ReportOk(name);
        /* The first row's run also serves two checks of its own, the module path and the current
           folder. Without a record both are reported as failed, so they do not vanish from the
           results. */
        if (i == 0 && !run.clientRan) {
            ReportFail(L"client module path", L"expected a client record, got none");
            ReportFail(L"client current folder", L"expected a client record, got none");
        } else if (i == 0) {
            if (ExpectText(L"client module path", L"GetModuleFileNameW", installation.client, run.client.module))
                ReportOk(L"client module path");
            if (ExpectText(L"client current folder", L"GetCurrentDirectoryW", installation.folder, run.client.directory))
                ReportOk(L"client current folder");
        }
        /* RunLauncher clears the Run of the next row with memset, so the texts of this client have
           to be released now. */
        FreeRun(&run);
        free(expected);
        free(tail);
        free(commandLine);
        free(name);
    }
    free(quoted);
    InstallationRemove(&installation);
}

/* Gives the checks a starting folder that is not the installation's, so that a client which merely
   kept the caller's folder is noticed. The caller frees the result. */
static wchar_t* WindowsFolder(void)
{
    wchar_t* folder = malloc(MAX_PATH * sizeof(wchar_t));
    if (!GetSystemWindowsDirectoryW(folder, MAX_PATH))
        wcscpy(folder, L"C:\\Windows");
    return folder;
}

static void CheckReturnsWhileClientRuns(const Installation* installation)
{
    const wchar_t* name = L"the launcher returns while its client still runs";
    wchar_t* hold = Join(installation->folder, CLIENT_HOLD_FILE);
    /* The file has to exist before the launch, or the client could run through without being held
       and the check would show nothing. */
    WriteFileBytes(hold, "", 0);
    LaunchRequest request = Request(installation, L"L");
    Run run;
    RunLauncher(installation, &request, &run);
    int ok = ExpectLaunched(name, &run);
    /* The hold file is still there at this point, so a record that already notes the release means
       the client did not wait for it. */
    if (ok && run.client.released) {
        ReportFail(name, L"expected the client still held when the launcher ended, got it released");
        ok = 0;
    }
    /* Deleted even when the check has failed: a held client could not end otherwise, and later
       launches from the same installation would meet the file too. */
    DeleteFileW(hold);
    ClientRecord released = {0};
    /* The client rewrites its record at some time after the release, so the record is read again
       every 50 ms, for up to about 30 seconds. The loop is skipped once the check has failed. Each
       earlier reading is freed before the next; the first is all zero. */
    for (int waited = 0; ok && waited < 30000 && !released.released; waited += 50) {
        FreeClientRecord(&released);
        ReadClientRecord(installation->record, &released);
        Sleep(50);
    }
    if (ok && !released.released) {
        ReportFail(name, L"expected the held client to end once released, got no note of its release");
        ok = 0;
    }
    if (ok)
        ReportOk(name);
    FreeClientRecord(&released);
    FreeRun(&run);
    free(hold);
}

static void CheckInheritableHandle(const Installation* installation)
{
    const wchar_t* name = L"an inheritable handle of the caller is not inherited by the client";
    wchar_t* markerPath = Join(InstallationRoot(), L"handle-marker.txt");
    WriteFileBytes(markerPath, HANDLE_MARKER, strlen(HANDLE_MARKER));
    /* The TRUE is what makes the handle inheritable. Without it the launcher would not get the
       handle, and finding it closed in the client would prove nothing. */
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE marker = CreateFileW(markerPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    wchar_t* told = Join(installation->folder, CLIENT_HANDLE_FILE);
    char value[32];
    /* The client learns the handle's value as hexadecimal text: a handle 0x1A4 is written as
       "1a4". */
    snprintf(value, sizeof value, "%llx", (unsigned long long)(ULONG_PTR)marker);
    if (marker == INVALID_HANDLE_VALUE || !WriteFileBytes(told, value, strlen(value))) {
        ReportFail(name, L"expected an inheritable handle to tell the client about, got error %lu", GetLastError());
    } else {
        /* The launcher itself inherits it, at the same value. */
        LaunchRequest request = Request(installation, L"L");
        /* This lets the handle through to the launcher, the first of the two steps to the client.
           The second, from launcher to client, is the one under test. */
        request.inheritHandles = TRUE;
        Run run;
        RunLauncher(installation, &request, &run);
        if (ExpectLaunched(name, &run)) {
            /* There are three outcomes: zero for a closed handle, a positive value for one that is
               open on the marker file, and a negative value when the client left no note. The last
               is a failure as well, since silence is no proof. */
            if (run.client.handleOpen != 0)
                ReportFail(name, L"expected the handle 0x%hs closed in the client, got %ls", value,
                           run.client.handleOpen > 0 ? L"it open, naming the caller's file" : L"no note of it");
            else
                ReportOk(name);
        }
        FreeRun(&run);
    }
    /* The installation is used again after this check, and a note left behind would tell later
       clients of a handle that no longer exists. */
    DeleteFileW(told);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
    DeleteFileW(markerPath);
    free(told);
    free(markerPath);
}

/* The fields of STARTUPINFOW after cb, which the launcher leaves zero. */
#define STARTUP_FIELD(field) {L"" #field, offsetof(STARTUPINFOW, field), sizeof(((STARTUPINFOW*)0)->field)}
/* The fields are listed one by one because the structure also has padding, for example the four
   bytes after cb in the 64-bit layout, whose content means nothing. Comparing the whole block with
   zeros could fail over those bytes. */
static const struct {
    const wchar_t* name;
    size_t offset;
    size_t size;
} STARTUP_FIELDS[] = {
    STARTUP_FIELD(lpReserved), STARTUP_FIELD(lpDesktop), STARTUP_FIELD(lpTitle), STARTUP_FIELD(dwX),
    STARTUP_FIELD(dwY), STARTUP_FIELD(dwXSize), STARTUP_FIELD(dwYSize), STARTUP_FIELD(dwXCountChars),
    STARTUP_FIELD(dwYCountChars), STARTUP_FIELD(dwFillAttribute), STARTUP_FIELD(dwFlags), STARTUP_FIELD(wShowWindow),
    STARTUP_FIELD(cbReserved2), STARTUP_FIELD(lpReserved2), STARTUP_FIELD(hStdInput), STARTUP_FIELD(hStdOutput),
    STARTUP_FIELD(hStdError),
};

/* The first field of the start-up information that is not zero, or NULL. */
static const wchar_t* StartupFieldSet(const STARTUPINFOW* startup)
{
    for (size_t i = 0; i < sizeof STARTUP_FIELDS / sizeof STARTUP_FIELDS[0]; ++i) {
        const BYTE* field = (const BYTE*)startup + STARTUP_FIELDS[i].offset;
        /* Going byte by byte lets one loop serve fields of two, four and eight bytes. The name
           returned is a constant of the table and must not be freed. */
        for (size_t at = 0; at < STARTUP_FIELDS[i].size; ++at)
            if (field[at])
                return STARTUP_FIELDS[i].name;
    }
    return NULL;
}

/* The first argument of the launcher's CreateProcessW call that is not as the launcher asks for
   its client, described; NULL when all are. */
static wchar_t* CreationDifference(const Installation* installation, const CreateProcessCall* creation)
{
    /* A pointer that was not given is reported before its text is compared, here as for the folder
       and the start-up information below. The caller frees the description. */
    if (!creation->applicationNamed)
        return Duplicate(L"expected the client's absolute path as the application name, got NULL (a search)");
    if (wcscmp(creation->applicationName, installation->client) != 0)
        return NamedDifference(L"the application name", installation->client, creation->applicationName);
    /* Everything the launcher should leave out is widened to one integer type, so pointers, a flag
       and a bit mask can share a single test for zero. */
    const struct {
        const wchar_t* what;
        ULONGLONG got;
    } NONE_GIVEN[] = {
        {L"process security attributes", creation->processAttributes},
        {L"thread security attributes", creation->threadAttributes},
        {L"handles inherited (bInheritHandles)", (ULONGLONG)creation->inheritHandles},
        {L"creation flags", creation->flags},
        {L"environment block", creation->environment},
    };
    for (size_t i = 0; i < sizeof NONE_GIVEN / sizeof NONE_GIVEN[0]; ++i)
        if (NONE_GIVEN[i].got)
            return Format(L"expected no %ls (0), got 0x%llX", NONE_GIVEN[i].what, NONE_GIVEN[i].got);
    if (!creation->directoryGiven)
        return Duplicate(L"expected the launcher's folder as the current folder, got NULL (the caller's)");
    if (wcscmp(creation->directory, installation->folder) != 0)
        return NamedDifference(L"the current folder", installation->folder, creation->directory);
    if (!creation->startupGiven)
        return Duplicate(L"expected start-up information, got none readable");
    /* This field is checked apart because it is the only one that must not be zero: it carries the
       size of the structure. */
    if (creation->startup.cb != sizeof(STARTUPINFOW))
        return Format(L"expected STARTUPINFOW's cb %u, got %lu", (unsigned)sizeof(STARTUPINFOW), creation->startup.cb);
    const wchar_t* field = StartupFieldSet(&creation->startup);
    if (field)
        return Format(L"expected every field of STARTUPINFOW but cb zero, got %ls set", field);
    return NULL;
}

/* How the launcher asks for its client, read as its debugger, started from another folder. */
static void CheckClientCreation(const Installation* installation)
{
    wchar_t* windows = WindowsFolder();
    LaunchRequest request = Request(installation, L"L -a b");
    /* With the caller elsewhere, a launcher that passed on no folder or the caller's own would
       differ from the expected one. */
    request.directory = windows;
    Run run;
    RunLauncher(installation, &request, &run);
    const LaunchResult* launch = &run.launch;

    const wchar_t* name = L"the client's creation: one CreateProcessW call, with the arguments the launcher asks for";
    if (ExpectLaunched(name, &run)) {
        /* The recorded arguments describe one call, so they are compared only when exactly one was
           made; with none or several the count itself is the failure. */
        wchar_t* difference = launch->calls[CALL_CREATE_PROCESS] == 1 ? CreationDifference(installation, &launch->creation)
                                                                       : Format(L"expected one CreateProcessW call, got %d",
                                                                                launch->calls[CALL_CREATE_PROCESS]);
        if (difference)
            ReportFail(name, L"%ls", difference);
        else
            ReportOk(name);
        free(difference);
    }

    name = L"DPI awareness asked for at run time: one SetProcessDPIAware call, before the client is created";
    /* Both numbers are needed. A single call made after the client's creation would give 1 in all
       but 0 before it, and a repeated call could give 2 in all and 1 before it. This check and the
       next report a result even when the launch itself has failed. */
    if (launch->calls[CALL_SET_DPI_AWARE] != 1 || launch->creation.dpiAwareCallsBefore != 1)
        ReportFail(name, L"expected one call before CreateProcessW, got %d call(s), %d before it",
                   launch->calls[CALL_SET_DPI_AWARE], launch->creation.dpiAwareCallsBefore);
    else
        ReportOk(name);

    name = L"no handle of the client's process or thread left open at the launcher's ExitProcess";
    /* Whether the handles were read at all comes first, because a count of zero from a scan that
       never took place would look like success. */
    if (!launch->handlesScanned)
        ReportFail(name, L"expected the launcher's handles read at ExitProcess after it created its client, got "
                   L"%d ExitProcess call(s) and %ls", launch->calls[CALL_EXIT_PROCESS],
                   launch->creation.created ? L"a client created" : L"no client created");
    else if (launch->clientHandlesLeft)
        ReportFail(name, L"expected none, got %d (the first 0x%llX)", launch->clientHandlesLeft,
                   launch->firstClientHandleLeft);
    else
        ReportOk(name);
    FreeRun(&run);
    free(windows);
}

/* The checks share one installation and run one after another, since RunLauncher deletes and then
   waits for the single record file of that installation. Each check that puts a file into the
   folder removes it again before the next launch. */
void CheckRunning(void)
{
    Installation installation;
    if (!InstallationCreate(&installation, L"Running", CLIENT_PROBE)) {
        ReportFail(L"how the client is started", L"expected an installation folder, got none");
        return;
    }
    CheckReturnsWhileClientRuns(&installation);
    CheckClientCreation(&installation);

    wchar_t* windows = WindowsFolder();
    const wchar_t* name = L"a caller in another folder";
    LaunchRequest request = Request(&installation, L"L");
    request.directory = windows;
    Run run;
    RunLauncher(&installation, &request, &run);
    if (ExpectLaunched(name, &run) &&
        ExpectText(name, L"the client's current folder", installation.folder, run.client.directory))
        ReportOk(name);
    FreeRun(&run);

    name = L"a show state asked of the launcher does not reach the client";
    /* The request is built anew before each launch, so that a folder, show state or inheritance
       setting of one check does not carry over to the next. */
    request = Request(&installation, L"L");
    request.show = SW_SHOWMINIMIZED;
    RunLauncher(&installation, &request, &run);
    if (ExpectLaunched(name, &run)) {
        const ClientRecord* client = &run.client;
        /* The client reports the start-up values it received. Had the launcher handed on its own,
           the minimized state asked for above would appear here as set flags or a show value other
           than zero. */
        if (client->startupFlags || client->showWindow || client->position[0] || client->position[1] ||
            client->position[2] || client->position[3])
            ReportFail(name, L"expected flags 0, show 0 and position 0,0,0,0, got flags 0x%08lX, show %lu, "
                       L"position %lu,%lu,%lu,%lu", client->startupFlags, client->showWindow, client->position[0],
                       client->position[1], client->position[2], client->position[3]);
        else
            ReportOk(name);
    }
    FreeRun(&run);

    CheckInheritableHandle(&installation);

    name = L"the environment reaches the client";
    request = Request(&installation, L"L");
    /* CheckClientCreation expects no environment block in the launcher's call, in which case
       Windows gives the client a copy of the launcher's environment; here the value is seen to
       arrive at the end of that chain. */
    RunLauncher(&installation, &request, &run);
    if (ExpectLaunched(name, &run) &&
        ExpectText(name, L"the client's " ENVIRONMENT_NAME, ENVIRONMENT_VALUE, run.client.environment))
        ReportOk(name);
    FreeRun(&run);
    free(windows);
    InstallationRemove(&installation);
}

/* A launcher in folder, started from another folder, with no tail. */
static void CheckFolder(const wchar_t* name, Installation* installation, const wchar_t* launcher,
                        const wchar_t* directory, const wchar_t* expectedFolder, const wchar_t* expectedClient)
{
    wchar_t* commandLine = Format(L"\"%ls\"", launcher);
    /* The launcher's path is a parameter of its own because a mapped drive reaches the same folder
       by another name. The record is still awaited at the path stored in the installation. */
    LaunchRequest request = {launcher, commandLine, directory, -1, FALSE, 1, 0, NULL, NULL};
    Run run;
    RunLauncher(installation, &request, &run);
    if (ExpectLaunched(name, &run) &&
        ExpectText(name, L"the client's command line", CLIENT_COMMAND, run.client.commandLine) &&
        ExpectText(name, L"the client's module path", expectedClient, run.client.module) &&
        ExpectText(name, L"the client's current folder", expectedFolder, run.client.directory))
        ReportOk(name);
    FreeRun(&run);
    free(commandLine);
}

/* Bit 0 of the mask stands for A, so Y is bit 24. The search goes down from Y to E and gives 0
   when all of these are taken, which sends CheckDriveRoot to the system drive. */
static wchar_t FreeDriveLetter(void)
{
    DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Y'; letter > L'D'; --letter)
        if (!(used & (1u << (letter - L'A'))))
            return letter;
    return 0;
}

/* Started from a folder of that drive: a bare "X:" would name that folder, not the root. */
static void CheckDriveRoot(void)
{
    const wchar_t* name = L"a launcher in a drive root";
    Installation mapped;
    wchar_t letter = FreeDriveLetter();
    if (letter && InstallationCreate(&mapped, L"Mapped drive", CLIENT_PROBE)) {
        wchar_t drive[3] = {letter, L':', 0};
        wchar_t* caller = Join(mapped.folder, L"caller");
        /* The launcher is started from this folder, so that the mapped drive's current folder
           differs from its root. */
        CreateDirectoryW(caller, NULL);
        int reachable = 0;
        if (DefineDosDeviceW(0, drive, mapped.folder)) {
            wchar_t* launcher = Format(L"%ls\\%ls", drive, LAUNCHER_NAME);
            /* A successful definition does not prove that the letter leads anywhere, so the
               launcher is looked up through it. The error is fetched directly afterwards, before
               another call can replace it. */
            reachable = GetFileAttributesW(launcher) != INVALID_FILE_ATTRIBUTES;
            ReportMappedDriveUnresolved(name, drive, reachable ? 0 : GetLastError());
            if (reachable) {
                /* The root keeps its backslash, so for the letter Y the client must report "Y:\"
                   as its current folder. */
                wchar_t* driveRoot = Format(L"%ls\\", drive);
                wchar_t* client = Format(L"%ls\\%ls", drive, CLIENT_RELATIVE);
                wchar_t* from = Format(L"%ls\\caller", drive);
                wchar_t* fullName = Format(L"%ls (mapped %ls, started from %ls)", name, driveRoot, from);
                CheckFolder(fullName, &mapped, launcher, from, driveRoot, client);
                free(fullName);
                free(from);
                free(client);
                free(driveRoot);
            }
            /* The letter is given back while the folder behind it still exists, and before the
               installation is removed. */
            DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive, NULL);
            free(launcher);
        }
        free(caller);
        InstallationRemove(&mapped);
        /* Only a launch that was really made through the letter settles the check. In the other
           cases, no free letter, no installation, no definition or a letter that leads nowhere,
           the system drive's root is tried. */
        if (reachable)
            return;
    }

    /* As under Wine, where a mapped letter is accepted but resolves nothing. */
    wchar_t* windows = WindowsFolder();
    wchar_t root[4] = {windows[0], L':', L'\\', 0};
    wchar_t* launcher = Join(root, LAUNCHER_NAME);
    wchar_t* retail = Join(root, L"_retail_");
    /* The second attempt works in a real drive root, so it is made only when neither of these
       names exists there; otherwise installing and removing could touch something that was present
       before. */
    if (GetFileAttributesW(launcher) != INVALID_FILE_ATTRIBUTES || GetFileAttributesW(retail) != INVALID_FILE_ATTRIBUTES) {
        ReportSkip(name, L"a mapped drive letter resolves nothing here, and %ls already holds a launcher or a _retail_ folder",
                   root);
    } else if (!CreateDirectoryW(retail, NULL)) {
        ReportSkip(name, L"a mapped drive letter resolves nothing here, and %ls is not writable (error %lu)", root,
                   GetLastError());
    } else {
        /* The folder was made only to learn whether the root accepts one. It goes again at once,
           so that InstallationCreate finds the root as it was. */
        RemoveDirectoryW(retail);
        Installation system;
        if (InstallationCreate(&system, root, CLIENT_PROBE)) {
            wchar_t* fullName = Format(L"%ls (%ls, started from %ls; a mapped letter resolves nothing here)", name, root,
                                       windows);
            CheckFolder(fullName, &system, launcher, windows, root, system.client);
            free(fullName);
            InstallationRemove(&system);
        } else {
            /* Windows lets an ordinary user make folders in a drive root, but not files. */
            ReportSkip(name, L"a mapped drive letter resolves nothing here, and %ls takes folders but not the "
                             L"launcher's file", root);
        }
    }
    free(retail);
    free(launcher);
    free(windows);
}

void CheckInstallationFolders(void)
{
    static const struct {
        const wchar_t* name;
        const wchar_t* folder;
    } FOLDERS[] = {
        {L"installation folder with blanks", L"Zorvane Games\\Zorvane Launcher Folder"},
        {L"installation folder with letters outside ASCII",
         L"Spiele\\Z\x00f6rvane \x00d1 \x0423\x0441\x0442\x0430\x043d\x043e\x0432\x043a\x0430"},
        {L"installation folder with letters outside the BMP", L"Z\xd83d\xde00rvane \xd801\xdc37"},
    };
    /* All launches start from the Windows folder, so the expected current folder can only come
       from the launcher's own path, with its blanks or special letters intact. */
    wchar_t* windows = WindowsFolder();
    for (size_t i = 0; i < sizeof FOLDERS / sizeof FOLDERS[0]; ++i) {
        Installation installation;
        if (!InstallationCreate(&installation, FOLDERS[i].folder, CLIENT_PROBE)) {
            ReportFail(FOLDERS[i].name, L"expected an installation folder, got none");
            /* A folder that cannot be made costs only its own check; the remaining names are still
               tried. */
            continue;
        }
        CheckFolder(FOLDERS[i].name, &installation, installation.launcher, windows, installation.folder,
                    installation.client);
        InstallationRemove(&installation);
    }
    free(windows);
    CheckDriveRoot();
}

/* A tail of exactly count code units: arguments, quotes, tabs and characters of two units. */
static wchar_t* TailOfUnits(int count)
{
    static const wchar_t pattern[] = L"-x \"a b\" \xd83d\xde00\x00d1\t";
    /* The pattern has 13 code units without its terminator; the character outside the BMP takes
       two of them, at positions 9 and 10. */
    const int patternLength = (int)(sizeof pattern / sizeof pattern[0]) - 1;
    wchar_t* tail = malloc(((size_t)count + 1) * sizeof(wchar_t));
    int units = 0;
    for (int at = 0; units < count; at = (at + 1) % patternLength) {
        int pair = pattern[at] >= 0xD800 && pattern[at] < 0xDC00;
        /* The second half of a pair was either written together with the first or replaced along
           with it, so on its own it is passed over. */
        if (pattern[at] >= 0xDC00 && pattern[at] < 0xE000)
            continue;
        /* A pair is written only when both halves fit. For a count of 10, nine units are in place
           when the pair comes up, so a single z takes the last place; for 11 the pair fits
           exactly. */
        if (pair && units + 2 <= count) {
            tail[units++] = pattern[at];
            tail[units++] = pattern[at + 1];
        } else {
            tail[units++] = pair ? L'z' : pattern[at];
        }
    }
    tail[count] = L'\0';
    /* The tail must not end in a blank or tab: a count of 9 would end in the blank before the
       pair, which becomes z. The count has to be at least 1, since the last unit is read here. */
    if (tail[count - 1] <= L' ')
        tail[count - 1] = L'z';
    return tail;
}

void CheckLongTails(void)
{
    Installation installation;
    if (!InstallationCreate(&installation, L"Limit", CLIENT_PROBE)) {
        ReportFail(L"long tails", L"expected an installation folder, got none");
        return;
    }
    /* The launcher's own line is "L " and the tail, its application name given apart. */
    wchar_t* tail = TailOfUnits(TAIL_LIMIT);
    wchar_t* commandLine = Format(L"L %ls", tail);
    wchar_t* expected = ClientCommandLine(tail);
    wchar_t* name = Format(L"the longest tail (%d units, a client line of %d) reaches the client whole", TAIL_LIMIT,
                           CLIENT_COMMAND_LINE_LIMIT);
    LaunchRequest request = Request(&installation, commandLine);
    Run run;
    RunLauncher(&installation, &request, &run);
    /* The whole line is compared, so a tail that was cut or changed anywhere on the way is noticed
       even though the client started. */
    if (ExpectLaunched(name, &run) && ExpectText(name, L"the client's command line", expected, run.client.commandLine))
        ReportOk(name);
    FreeRun(&run);
    free(name);
    free(expected);
    free(commandLine);
    free(tail);

    /* The first length is one unit past the limit. With the second, the launcher's own line of "L
       " and the tail has exactly CLIENT_COMMAND_LINE_LIMIT units, so the launcher still receives a
       complete line but cannot add the longer client command to it. */
    const int refused[] = {TAIL_LIMIT + 1, CLIENT_COMMAND_LINE_LIMIT - 2};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        tail = TailOfUnits(refused[i]);
        commandLine = Format(L"L %ls", tail);
        name = Format(L"a tail of %d units is refused with 0x000000CE and no client", refused[i]);
        request = Request(&installation, commandLine);
        /* 0xCE is 206, the Windows error for a name or extension that is too long. */
        RunLauncher(&installation, &request, &run);
        /* The launcher's own refusal: Windows would refuse such a line too, Wine cuts it. */
        if (run.launch.calls[CALL_CREATE_PROCESS])
            ReportFail(name, L"expected the launcher to refuse the line itself, with no CreateProcessW call, got %d",
                       run.launch.calls[CALL_CREATE_PROCESS]);
        else if (ExpectOneErrorBox(name, &run, "Create process failed, error = 0x000000CE\n"))
            ReportOk(name);
        FreeRun(&run);
        free(name);
        free(commandLine);
        free(tail);
    }
    InstallationRemove(&installation);
}

/* WaitForMultipleObjects takes at most 64 handles at once, so a larger number would need another
   way of waiting in CheckTogether. */
#define TOGETHER 50

/* One for each thread. The installation and the event are shared and only read; the result is
   written by its own thread and read by CheckTogether after that thread has ended, so no lock is
   needed. */
typedef struct {
    const Installation* installation;
    HANDLE go;
    wchar_t* commandLine;
    wchar_t* tail;
    LaunchResult result;
} TogetherRun;

/* Calls Launch directly, because RunLauncher deletes and reads the one record file of the
   installation and sets common variables, which threads running side by side would disturb for
   each other. */
static DWORD WINAPI LaunchWhenReleased(void* parameter)
{
    TogetherRun* run = parameter;
    LaunchRequest request = {run->installation->launcher, run->commandLine, NULL, -1, FALSE, 0, 0, NULL, NULL};
    WaitForSingleObject(run->go, INFINITE);
    Launch(&request, &run->result);
    return 0;
}

/* How many lines of the client log are exactly this client command line. */
static int TimesLogged(const char* log, const wchar_t* commandLine)
{
    char* hex = HexLogLine(commandLine);
    int times = 0;
    /* A hit counts only at the beginning of the log or just after a line break, so the same digits
       in the middle of another line are not taken for a client. */
    for (const char* at = log; (at = strstr(at, hex)) != NULL; at += strlen(hex))
        times += at == log || at[-1] == '\n';
    free(hex);
    return times;
}

/* Counts line breaks, so a last line that is still being written is left out: "a\nb" gives 1. A
   NULL text gives 0, which lets CheckTogether pass a log that could not be read. */
static int CountLines(const char* text)
{
    int lines = 0;
    for (; text && *text; ++text)
        lines += *text == '\n';
    return lines;
}

void CheckTogether(void)
{
    wchar_t* name = Format(L"%d launchers started together each start their client once and exit 0", TOGETHER);
    Installation installation;
    if (!InstallationCreate(&installation, L"Together", CLIENT_PROBE)) {
        ReportFail(name, L"expected an installation folder, got none");
        free(name);
        return;
    }
    /* Being static, the results start out as zeros, which RunLauncher would otherwise have seen to
       before calling Launch. */
    static TogetherRun runs[TOGETHER];
    HANDLE threads[TOGETHER];
    /* The event is reset by hand and starts unset, so one SetEvent releases every waiting thread
       and stays set for any that comes later. An automatic reset would let only one of them go. */
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (int i = 0; i < TOGETHER; ++i) {
        runs[i].installation = &installation;
        runs[i].go = go;
        /* The number makes every tail different, so each line in the log can be traced to its
           launcher. Run 3 ends in 3 * 7919 = 23757. */
        runs[i].tail = Format(L"-run %d \"Z\x00f6rvane \x00d1 %d\" \xd83d\xde00\t%d", i, i, i * 7919);
        runs[i].commandLine = Format(L"\"%ls\" %ls", installation.launcher, runs[i].tail);
        threads[i] = CreateThread(NULL, 0, LaunchWhenReleased, &runs[i], 0, NULL);
    }
    /* Gives the threads time to reach their wait, so that the launches begin close together. A
       thread that is late is not lost, as it finds the event already set. */
    Sleep(200);
    SetEvent(go);
    WaitForMultipleObjects(TOGETHER, threads, TRUE, INFINITE);

    char* log = NULL;
    /* The launchers do not wait for their clients, so the log may still be growing after all
       threads have ended. It is read again every 100 ms, for about 30 seconds at most. */
    for (int waited = 0; waited < 30000; waited += 100) {
        free(log);
        log = ReadClientLog(installation.folder);
        /* More lines than expected end the wait as well; the comparison after the loop then
           reports them. */
        if (CountLines(log) >= TOGETHER)
            break;
        Sleep(100);
    }
    int failedRuns = 0, wrongClients = 0;
    wchar_t* firstProblem = NULL;
    for (int i = 0; i < TOGETHER; ++i) {
        LaunchResult* result = &runs[i].result;
        wchar_t* expected = ClientCommandLine(runs[i].tail);
        int times = log ? TimesLogged(log, expected) : 0;
        /* A run that failed is counted once, as failed, and its client is not judged too. Only a
           run with a proper exit must have its line in the log exactly once, so both a missing and
           a doubled client are found. */
        if (!result->started || result->exitCode != 0 || result->boxes.count || result->timedOut) {
            ++failedRuns;
            if (!firstProblem)
                firstProblem = Format(L"run %d: exit %lu, %d box(es), start error %lu", i, result->exitCode,
                                      result->boxes.count, result->startError);
        } else if (times != 1) {
            ++wrongClients;
            if (!firstProblem)
                firstProblem = Format(L"run %d: its client started %d times", i, times);
        }
        free(expected);
        free(runs[i].commandLine);
        free(runs[i].tail);
        CloseHandle(threads[i]);
    }
    CloseHandle(go);
    /* The total is compared as well, because a client with an altered command line matches no run:
       51 lines, 50 of them right, would pass the counts of single runs. In that case there is no
       first problem to name. */
    if (failedRuns || wrongClients || CountLines(log) != TOGETHER)
        ReportFail(name, L"expected %d runs with exit 0 and %d client lines, got %d failed run(s), %d run(s) whose "
                   L"client did not start exactly once, %d client lines (first: %ls)", TOGETHER, TOGETHER, failedRuns,
                   wrongClients, CountLines(log), firstProblem ? firstProblem : L"none");
    else
        ReportOk(name);
    free(firstProblem);
    free(log);
    free(name);
    InstallationRemove(&installation);
}
