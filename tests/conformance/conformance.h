/* The conformance program: proves a launcher on the Windows it runs on.
   Shared declarations of its parts. */
#pragma once

#include <windows.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "hex_lines.h"
#include "message_boxes.h"
#include "wine_internal_error.h"

#define LAUNCHER_NAME L"Zorvane Launcher.exe"
#define CLIENT_RELATIVE L"_retail_\\x86_64\\Zorvane.exe"
#define CLIENT_COMMAND L"\"_retail_\\x86_64\\Zorvane.exe\" -launch"
/* Windows starts no process whose command line has more code units than this. */
#define CLIENT_COMMAND_LINE_LIMIT 32766
#define TAIL_LIMIT (CLIENT_COMMAND_LINE_LIMIT - (int)(sizeof CLIENT_COMMAND / sizeof(wchar_t) - 1) - 1)
#define PATH_CAPACITY 2048

/* What the client writes into the installation folder, and what it reads there. */
#define CLIENT_RECORD_FILE L"client-record.txt"
#define CLIENT_LOG_PREFIX L"client-log-"
#define CLIENT_HANDLE_FILE L"client-handle.txt"
#define CLIENT_HOLD_FILE L"client-hold"
#define HANDLE_MARKER "zorvane inheritable handle marker"
/* Where a client also appends its command line when the starting side names a file: the Wine
   tests' driver runs many launches in one installation and gives each its own log. */
#define CLIENT_LOG_VARIABLE L"ZORVANE_CLIENT_LOG"
#define ENVIRONMENT_NAME L"ZORVANE_CONFORMANCE_VALUE"
#define ENVIRONMENT_VALUE L"Z\x00f6rvane \xd83d\xde00 \x0423"

/* text.c: memory and text helpers */
wchar_t* Format(const wchar_t* format, ...);
wchar_t* FormatList(const wchar_t* format, va_list arguments);
wchar_t* Duplicate(const wchar_t* text);
wchar_t* Join(const wchar_t* folder, const wchar_t* name);
int EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);
/* A text as a quoted, escaped line part; outside ASCII also as hexadecimal UTF-16. */
wchar_t* Describe(const wchar_t* text);
wchar_t* DescribeBytes(const char* bytes);
/* A path as it is, and also as hexadecimal UTF-16 when it holds anything outside ASCII. */
wchar_t* DescribePath(const wchar_t* path);
/* "expected X, got Y" for two texts, with the first differing unit when they are long. */
wchar_t* DescribeDifference(const wchar_t* expected, const wchar_t* got);
int WriteFileBytes(const wchar_t* path, const void* data, size_t size);

/* report.c: the lines of the run */
void ReportStart(const wchar_t* reportPath);
void ReportLine(const wchar_t* format, ...);
void ReportOk(const wchar_t* name);
void ReportFail(const wchar_t* name, const wchar_t* format, ...);
void ReportSkip(const wchar_t* name, const wchar_t* format, ...);
/* A check whose answer under Wine is known to differ from Windows', as Wine answered it as known:
   "known NAME: what Wine answered", counted as passed. Once Wine answers otherwise, the check fails. */
void ReportKnown(const wchar_t* name, const wchar_t* format, ...);
int ReportFinish(void); /* the summary line; returns the number of failures */
int ReportWritesToConsole(void);

/* system.c: what the runner learns about the system */
int UnderWine(void);
const char* WineVersion(void);
int RunnerIsElevated(void);
void ReportHeader(const wchar_t* launcherPath);
/* The ImageBase of a PE32+ image's optional header; 0 when the file is not one or cannot be read. */
ULONGLONG PreferredImageBase(const wchar_t* imagePath);

/* signature.c: the header line of the launcher's signature; with expectedSigner (a common name)
   also the "signer" check */
void ReportSignature(const wchar_t* launcherPath, const wchar_t* expectedSigner);

/* client.c: the probe client's role */
int IsClientPath(const wchar_t* modulePath);
int RunAsClient(const wchar_t* modulePath);

typedef struct {
    wchar_t* commandLine;
    wchar_t* module;
    wchar_t* directory;
    wchar_t* environment;
    DWORD startupFlags;
    DWORD showWindow;
    DWORD position[4];
    int handleOpen; /* 1 the told handle is open and names the marker, 0 not, -1 not told */
    int released;
} ClientRecord;

void FreeClientRecord(ClientRecord* record);
int ReadClientRecord(const wchar_t* path, ClientRecord* record);
/* The command lines all clients of an installation logged, one line each. */
char* ReadClientLog(const wchar_t* folder);

/* installation.c: installation folders */
typedef enum { CLIENT_PROBE, CLIENT_NONE, CLIENT_FOLDER, CLIENT_TEXT, CLIENT_ELEVATED } ClientKind;

typedef struct {
    wchar_t* folder;   /* no trailing backslash, except a drive root */
    wchar_t* launcher;
    wchar_t* client;
    wchar_t* record;
    int ownsFolder;    /* the whole folder is removed, not only what was put in it */
} Installation;

int InstallationSetUp(const wchar_t* launcherSource, const wchar_t* selfPath);
const wchar_t* InstallationRoot(void);
/* The probe client's image: this program with its subsystem set to GUI. */
const char* ClientImage(size_t* size);
/* name: a folder under the root, or an absolute folder (a drive root). */
int InstallationCreate(Installation* installation, const wchar_t* name, ClientKind kind);
void InstallationRemove(Installation* installation);
void InstallationTearDown(void);
int RemoveTree(const wchar_t* path);

/* launch.c: running a launcher and answering its boxes */

/* The functions of the launcher's imports whose calls the debugger counts. */
typedef enum {
    CALL_MESSAGE_BOX,
    CALL_CREATE_PROCESS,
    CALL_SET_CURRENT_DIRECTORY,
    CALL_SET_DPI_AWARE,
    CALL_EXIT_PROCESS,
    CALL_KINDS
} CallKind;

/* The launcher's first CreateProcessW call as the debugger read it at the call. */
typedef struct {
    int applicationNamed; /* the application name was not NULL */
    wchar_t applicationName[PATH_CAPACITY];
    ULONGLONG processAttributes;
    ULONGLONG threadAttributes;
    BOOL inheritHandles;
    DWORD flags;
    ULONGLONG environment;
    int directoryGiven;
    wchar_t directory[PATH_CAPACITY];
    int startupGiven;
    STARTUPINFOW startup;
    int dpiAwareCallsBefore;
    int created; /* it returned TRUE; then client names the process it created */
    PROCESS_INFORMATION client;
} CreateProcessCall;

typedef struct {
    int started;
    DWORD startError;
    DWORD exitCode;
    int timedOut;
    BoxAnswers boxes;
    int dpiQueried; /* while the first box showed */
    HRESULT dpiResult;
    int dpiAwareness;
    int calls[CALL_KINDS]; /* seen by the debugger */
    CreateProcessCall creation;
    int handlesScanned; /* at ExitProcess, after a client was created */
    int clientHandlesLeft;
    ULONGLONG firstClientHandleLeft;
    char trapText[1024]; /* the first MessageBoxA call's */
    char trapCaption[256];
    ULONGLONG trapStyle;
    ULONGLONG loadAddress;
    int reruns; /* after Wine's internal error */
} LaunchResult;

typedef struct {
    const wchar_t* application;
    const wchar_t* commandLine;
    const wchar_t* directory;
    int show;             /* a show state to ask for, or -1 */
    BOOL inheritHandles;
    int debug;            /* as its debugger: count and read its calls, note the load address */
    int queryDpi;         /* ask the system for the DPI awareness while a box shows */
    /* When given: called at the launcher's first SetCurrentDirectoryW call, before it runs. */
    void (*atSetCurrentDirectory)(void* context);
    void* context;
} LaunchRequest;

void Launch(const LaunchRequest* request, LaunchResult* result);
/* Reruns after Wine's internal error since the last check's line, which says how many. */
extern volatile LONG wineInternalErrorReruns;
extern volatile LONG wineInternalErrorInEveryRun; /* a launch met it in every run */
int IsWineInternalErrorBox(const LaunchResult* result);

/* checks_*.c */
void CheckCommandLines(void);
void CheckRunning(void);
void CheckInstallationFolders(void);
void CheckLongTails(void);
void CheckFailures(void);
void CheckElevation(void);
void CheckTogether(void);
void CheckSystemSpecifics(const wchar_t* launcherPath);
void CheckImageFile(const wchar_t* launcherPath);
/* The line of a drive letter mapped to an installation that resolves nothing (error, 0 when it
   resolves: no line); the drive-root check then uses the system drive's root. */
void ReportMappedDriveUnresolved(const wchar_t* name, const wchar_t* drive, DWORD error);
void CheckLongPaths(const wchar_t* launcherSource);

/* checks_common.c: a launch in an installation and what its client recorded */
typedef struct {
    LaunchResult launch;
    ClientRecord client;
    int clientRan;
} Run;

void RunLauncher(const Installation* installation, const LaunchRequest* request, Run* run);
void FreeRun(Run* run);
/* Reports a failure and returns 0 unless the launch gave exit 0, no box and a client record. */
int ExpectLaunched(const wchar_t* name, const Run* run);
/* Reports a failure and returns 0 unless the launch showed exactly one error box with this text
   (NULL: any "Create process failed" text), ended with 1 and started no client. */
int ExpectOneErrorBox(const wchar_t* name, const Run* run, const char* expectedText);
extern ULONGLONG observedLoadAddress;
extern int observedDpiQueried;
extern HRESULT observedDpiResult;
extern int observedDpiAwareness;
