/* Installation folders: a launcher copy and what stands at its client path, under one folder of
   the long form of %TEMP% that is removed at the end. */
#include "conformance.h"

/* Makes the folders a launcher is run in and clears them away again. InstallationSetUp has to
   succeed first: it loads the client image into memory and creates the root folder, and
   InstallationCreate draws on both, and on the remembered launcher path, for each installation.
   InstallationRemove deletes one installation and frees its paths, while InstallationTearDown
   takes away the root with whatever is still in it. These statics are the state the functions
   share. */
static wchar_t* root;
/* Only the pointer is kept, so the caller's text must stay valid as long as installations are
   created. */
static const wchar_t* launcherSource;
static char* clientImage; /* this program with its subsystem set to GUI */
static size_t clientImageSize;

#define IMAGE_SUBSYSTEM_OFFSET (4 + 20 + 68) /* from the PE signature: optional header's Subsystem */

/* A console client would open a console window on every start on Windows. */
static int MakeGuiCopy(const wchar_t* selfPath)
{
    clientImage = ReadWholeFile(selfPath, &clientImageSize);
    /* Below 0x40 bytes the four-byte read at 0x3C could run past the end of the data. */
    if (!clientImage || clientImageSize < 0x40)
        return 0;
    /* The DWORD at 0x3C is the file offset of the PE signature. With 0x80 there, the Subsystem
       field lies at 0x80 + 92 = 0xDC. */
    DWORD header = *(DWORD*)(clientImage + 0x3C);
    if (header + IMAGE_SUBSYSTEM_OFFSET + 2 > clientImageSize || memcmp(clientImage + header, "PE\0\0", 4) != 0)
        return 0;
    *(WORD*)(clientImage + header + IMAGE_SUBSYSTEM_OFFSET) = IMAGE_SUBSYSTEM_WINDOWS_GUI;
    return 1;
}

int InstallationSetUp(const wchar_t* launcher, const wchar_t* selfPath)
{
    launcherSource = launcher;
    if (!MakeGuiCopy(selfPath)) {
        ReportLine(L"cannot read this program's own image to make the client");
        return 0;
    }
    wchar_t temp[MAX_PATH + 1];
    wchar_t* longTemp = malloc(PATH_CAPACITY * sizeof(wchar_t));
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    /* A short 8.3 name would make every path comparison fail. */
    if (!length || !GetLongPathNameW(temp, longTemp, PATH_CAPACITY)) {
        ReportLine(L"cannot find the long form of the temporary folder: error %lu", GetLastError());
        free(longTemp);
        return 0;
    }
    /* The temporary path already ends in a backslash, so none is added; process ID and tick count
       keep the folders of different runs apart. */
    root = Format(L"%lsZorvaneConformance-%lu-%lu", longTemp, GetCurrentProcessId(), GetTickCount());
    free(longTemp);
    if (!CreateDirectoryW(root, NULL)) {
        ReportLine(L"cannot create %ls: error %lu", root, GetLastError());
        return 0;
    }
    return 1;
}

const wchar_t* InstallationRoot(void)
{
    return root;
}

/* Hands out the shared buffer itself, not a copy: InstallationCreate writes client files from the
   same bytes, so the caller must not free it. */
const char* ClientImage(size_t* size)
{
    *size = clientImageSize;
    return clientImage;
}

/* Tries the path itself first and climbs to its parent only when that fails. For root\a\b with
   only root present, creating b fails, the recursion creates a, and then b is created. */
static int CreateFolders(const wchar_t* path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 1;
    if (CreateDirectoryW(path, NULL) || GetLastError() == ERROR_ALREADY_EXISTS)
        return 1;
    wchar_t* parent = Duplicate(path);
    wchar_t* cut = wcsrchr(parent, L'\\');
    int ok = 0;
    /* Ends the climb at a drive root: in C:\x the last backslash is at index 2, so there is no
       parent left to create, while C:\a\b has it at index 4 and goes on with C:\a. */
    if (cut && cut > parent + 2) {
        *cut = L'\0';
        ok = CreateFolders(parent) && CreateDirectoryW(path, NULL);
    }
    free(parent);
    return ok;
}

static const char ELEVATED_MANIFEST[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
    "    <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
    "  </requestedPrivileges></security></trustInfo>\n"
    "</assembly>\n";

static int DemandElevation(const wchar_t* client)
{
    HANDLE update = BeginUpdateResourceW(client, FALSE);
    if (!update)
        return 0;
    /* Resource ID 1 is where Windows looks for a program's manifest. The size leaves out the
       terminating zero, which is not part of the XML. */
    BOOL ok = UpdateResourceW(update, (LPCWSTR)RT_MANIFEST, MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                              (void*)ELEVATED_MANIFEST, sizeof ELEVATED_MANIFEST - 1);
    /* The update handle has to be ended even after a failure; passing !ok then discards the change
       instead of writing it. */
    return EndUpdateResourceW(update, !ok) && ok;
}

/* The paths are filled in before the disk is touched, so that a failure at any later step can be
   undone by InstallationRemove. Each step runs only if those before it succeeded. */
int InstallationCreate(Installation* installation, const wchar_t* name, ClientKind kind)
{
    memset(installation, 0, sizeof *installation);
    int absolute = name[0] && name[1] == L':';
    installation->folder = absolute ? Duplicate(name) : Join(root, name);
    installation->ownsFolder = !absolute;
    installation->launcher = Join(installation->folder, LAUNCHER_NAME);
    installation->client = Join(installation->folder, CLIENT_RELATIVE);
    installation->record = Join(installation->folder, CLIENT_RECORD_FILE);
    wchar_t* clientFolder = Join(installation->folder, L"_retail_\\x86_64");
    int ok = CreateFolders(installation->folder) && CopyFileW(launcherSource, installation->launcher, FALSE);
    if (ok && kind != CLIENT_NONE)
        ok = CreateFolders(clientFolder);
    if (ok && (kind == CLIENT_PROBE || kind == CLIENT_ELEVATED))
        ok = WriteFileBytes(installation->client, clientImage, clientImageSize);
    /* The manifest is changed in the file on disk, so the image must have been written there
       first. */
    if (ok && kind == CLIENT_ELEVATED)
        ok = DemandElevation(installation->client);
    if (ok && kind == CLIENT_FOLDER)
        ok = CreateDirectoryW(installation->client, NULL);
    if (ok && kind == CLIENT_TEXT)
        ok = WriteFileBytes(installation->client, "not a program\r\n", 15);
    /* Kept at once, because the calls that follow may overwrite the thread's last error. */
    DWORD error = GetLastError();
    free(clientFolder);
    if (!ok) {
        wchar_t* described = Describe(installation->folder);
        ReportLine(L"cannot set up the installation %ls: error %lu", described, error);
        free(described);
        /* This also zeroes the structure, so after a failed creation its paths must not be used. */
        InstallationRemove(installation);
    }
    return ok;
}

/* Deletes depth first and returns nonzero on success; a path whose attributes cannot be read
   counts as already gone. */
int RemoveTree(const wchar_t* path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 1;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        /* DeleteFileW refuses a read-only file. */
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(path);
    }
    wchar_t* pattern = Join(path, L"*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    free(pattern);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            /* Following these two entries would recurse into the same folder again or climb out of
               it. */
            if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..")) {
                wchar_t* child = Join(path, found.cFileName);
                /* The result is not needed: a child that stays behind makes RemoveDirectoryW below
                   fail, which the caller sees. */
                RemoveTree(child);
                free(child);
            }
        } while (FindNextFileW(search, &found));
        /* An open search holds a handle to the folder, which would get in the way of removing it. */
        FindClose(search);
    }
    return RemoveDirectoryW(path);
}

/* Takes a plain file name or a wildcard pattern and skips folders, so a match in a drive root
   never removes a directory tree. */
static void RemoveMatching(const wchar_t* folder, const wchar_t* pattern)
{
    wchar_t* search = Join(folder, pattern);
    WIN32_FIND_DATAW found;
    HANDLE finding = FindFirstFileW(search, &found);
    free(search);
    if (finding == INVALID_HANDLE_VALUE)
        return;
    do {
        wchar_t* path = Join(folder, found.cFileName);
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            RemoveTree(path);
        free(path);
    } while (FindNextFileW(finding, &found));
    FindClose(finding);
}

void InstallationRemove(Installation* installation)
{
    /* The structure is zeroed at the end, so a second call, or one after a failed creation, does
       nothing. */
    if (!installation->folder)
        return;
    if (installation->ownsFolder) {
        RemoveTree(installation->folder);
    } else {
        /* A folder of the system (a drive root): only what this program put there. */
        wchar_t* retail = Join(installation->folder, L"_retail_");
        RemoveTree(retail);
        free(retail);
        static const wchar_t* const files[] = {LAUNCHER_NAME, CLIENT_RECORD_FILE, CLIENT_HANDLE_FILE, CLIENT_HOLD_FILE,
                                               CLIENT_LOG_PREFIX L"*.txt", L"client-record-*.part"};
        for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i)
            RemoveMatching(installation->folder, files[i]);
    }
    free(installation->folder);
    free(installation->launcher);
    free(installation->client);
    free(installation->record);
    memset(installation, 0, sizeof *installation);
}

/* Without a root there is nothing to do. A client that is still running keeps its image file from
   being deleted, hence the one further attempt after a second. */
void InstallationTearDown(void)
{
    if (root && !RemoveTree(root)) {
        Sleep(1000); /* a client may still be ending */
        RemoveTree(root);
    }
}
