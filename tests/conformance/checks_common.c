/* What every check does: a launch in an installation, the client's record, and the common
   expectations of a launch that starts its client and of one that fails with a box. */
#include "conformance.h"

#define CLIENT_WAIT_MS 10000
#define NO_CLIENT_WAIT_MS 300

ULONGLONG observedLoadAddress;
int observedDpiQueried;
HRESULT observedDpiResult;
int observedDpiAwareness;

void RunLauncher(const Installation* installation, const LaunchRequest* request, Run* run)
{
    memset(run, 0, sizeof *run);
    DeleteFileW(installation->record);
    Launch(request, &run->launch);
    if (run->launch.loadAddress && !observedLoadAddress)
        observedLoadAddress = run->launch.loadAddress;
    if (run->launch.dpiQueried && !observedDpiQueried) {
        observedDpiQueried = 1;
        observedDpiResult = run->launch.dpiResult;
        observedDpiAwareness = run->launch.dpiAwareness;
    }
    /* A started client records itself soon; a launch that failed should have started none. */
    int wait = run->launch.exitCode == 0 && run->launch.started ? CLIENT_WAIT_MS : NO_CLIENT_WAIT_MS;
    for (int waited = 0;; waited += 20) {
        if (GetFileAttributesW(installation->record) != INVALID_FILE_ATTRIBUTES) {
            run->clientRan = 1;
            ReadClientRecord(installation->record, &run->client);
            return;
        }
        if (waited >= wait)
            return;
        Sleep(20);
    }
}

void FreeRun(Run* run)
{
    FreeClientRecord(&run->client);
}

int ExpectLaunched(const wchar_t* name, const Run* run)
{
    const LaunchResult* launch = &run->launch;
    if (!launch->started) {
        ReportFail(name, L"expected the launcher to start, got CreateProcessW error %lu", launch->startError);
        return 0;
    }
    if (launch->timedOut || launch->exitCode != 0 || launch->boxes.count != 0) {
        wchar_t* text = launch->boxes.count ? DescribeBytes(launch->boxes.noted[0].text) : Duplicate(L"none");
        ReportFail(name, L"expected exit 0 and no box, got exit %lu%ls, %d box(es) (first: %ls)", launch->exitCode,
                   launch->timedOut ? L" (ended after 20 s)" : L"", launch->boxes.count, text);
        free(text);
        return 0;
    }
    if (!run->clientRan) {
        ReportFail(name, L"expected the client to run, got no client record");
        return 0;
    }
    return 1;
}

static int IsCreateFailedText(const char* text)
{
    static const char prefix[] = "Create process failed, error = 0x";
    if (strncmp(text, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char* code = text + sizeof prefix - 1;
    for (int i = 0; i < 8; ++i)
        if (!((code[i] >= '0' && code[i] <= '9') || (code[i] >= 'A' && code[i] <= 'F')))
            return 0;
    return strcmp(code + 8, "\n") == 0;
}

int ExpectOneErrorBox(const wchar_t* name, const Run* run, const char* expectedText)
{
    const LaunchResult* launch = &run->launch;
    if (!launch->started) {
        ReportFail(name, L"expected the launcher to start, got CreateProcessW error %lu", launch->startError);
        return 0;
    }
    if (launch->timedOut || launch->exitCode != 1 || launch->boxes.count != 1 ||
        launch->calls[CALL_MESSAGE_BOX] != 1) {
        ReportFail(name, L"expected exit 1 after one box, got exit %lu%ls, %d box(es) shown, %d MessageBoxA call(s)",
                   launch->exitCode, launch->timedOut ? L" (ended after 20 s)" : L"", launch->boxes.count,
                   launch->calls[CALL_MESSAGE_BOX]);
        return 0;
    }
    const NotedBox* box = &launch->boxes.noted[0];
    /* A text without an expected one is matched against the pattern of any "Create process failed" text. */
    struct {
        const wchar_t* what;
        const char* expected;
        const char* got;
    } texts[] = {
        {L"MessageBoxA's text", expectedText, launch->trapText},
        {L"MessageBoxA's caption", "Error", launch->trapCaption},
        {L"the box's caption", "Error", box->caption},
    };
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        int matches =
            texts[i].expected ? strcmp(texts[i].expected, texts[i].got) == 0 : IsCreateFailedText(texts[i].got);
        if (!matches) {
            wchar_t* wanted = texts[i].expected ? DescribeBytes(texts[i].expected)
                                                : Duplicate(L"\"Create process failed, error = 0x%08X\\n\"");
            wchar_t* got = DescribeBytes(texts[i].got);
            ReportFail(name, L"expected %ls %ls, got %ls", texts[i].what, wanted, got);
            free(wanted);
            free(got);
            return 0;
        }
    }
    if (launch->trapStyle != (MB_OK | MB_ICONERROR)) {
        ReportFail(name, L"expected MessageBoxA's style 0x%08X (MB_OK | MB_ICONERROR), got 0x%08llX",
                   MB_OK | MB_ICONERROR, launch->trapStyle);
        return 0;
    }
    /* The box shows MessageBoxA's bytes through the system's ANSI code page; read back as ANSI they
       would not be the same bytes under every code page (65001 turns 0xF1 into U+FFFD), so its
       wide text is what is compared. */
    wchar_t shown[1024];
    int units = MultiByteToWideChar(CP_ACP, 0, launch->trapText, -1, shown, 1024);
    if (!units || wcscmp(shown, box->wideText) != 0) {
        wchar_t* difference = DescribeDifference(shown, box->wideText);
        ReportFail(name, L"the box's text in code page %u: %ls", GetACP(), difference);
        free(difference);
        return 0;
    }
    if (run->clientRan) {
        ReportFail(name, L"expected no client, got a client record");
        return 0;
    }
    return 1;
}
