#include "launcher/client_launch.h"

#include "launcher/error_reporter.h"
#include "launcher/launcher_paths.h"
#include "launcher/text.h"
#include "platform/windows_api.h"

namespace {

constexpr char CREATE_PROCESS_FAILED[] = "Create process failed, error = 0x%08X\n";

// Windows refuses a command line of more than 32,767 code units with its
// terminator and gives 206; Wine cuts it short instead and starts the client
// with less than it was given. Either way the client must not start.
constexpr size_t CLIENT_COMMAND_LINE_LIMIT = 32766;

// The launcher directory, a separator and the client path, with room for
// every directory that the module path buffer can hold.
constexpr size_t CLIENT_APPLICATION_NAME_CAPACITY = MODULE_PATH_CAPACITY + 1 + CLIENT_RELATIVE_PATH_LENGTH;

bool ComposeClientApplicationName(const char16_t* launcherDirectory,
                                  char16_t (&applicationName)[CLIENT_APPLICATION_NAME_CAPACITY])
{
    size_t directoryLength = MeasureText(launcherDirectory);
    if (directoryLength >= MODULE_PATH_CAPACITY)
        return false;
    char16_t* end = AppendText(applicationName, launcherDirectory, directoryLength);
    bool endsInSeparator = directoryLength > 0 && (end[-1] == u'\\' || end[-1] == u'/');
    if (!endsInSeparator)
        *end++ = u'\\';
    end = AppendText(end, CLIENT_RELATIVE_PATH, CLIENT_RELATIVE_PATH_LENGTH);
    *end = u'\0';
    return true;
}

size_t ClientCommandLineLength(size_t tailLength)
{
    return 1 + CLIENT_RELATIVE_PATH_LENGTH + LAUNCH_SWITCH_LENGTH + (tailLength ? 1 + tailLength : 0);
}

char16_t* ComposeClientCommandLine(const char16_t* tail, size_t tailLength)
{
    size_t length = ClientCommandLineLength(tailLength);
    auto* commandLine = static_cast<char16_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(char16_t)));
    if (!commandLine)
        return nullptr;
    char16_t* end = commandLine;
    *end++ = u'"';
    end = AppendText(end, CLIENT_RELATIVE_PATH, CLIENT_RELATIVE_PATH_LENGTH);
    end = AppendText(end, LAUNCH_SWITCH, LAUNCH_SWITCH_LENGTH);
    if (tailLength) {
        *end++ = u' ';
        end = AppendText(end, tail, tailLength);
    }
    *end = u'\0';
    return commandLine;
}

}  // namespace

char16_t* BuildClientCommandLine(const char16_t* tail)
{
    return ComposeClientCommandLine(tail, tail ? MeasureText(tail) : 0);
}

void ReleaseClientCommandLine(char16_t* commandLine)
{
    HeapFree(GetProcessHeap(), 0, commandLine);
}

bool LaunchClient(const char16_t* tail, const char16_t* launcherDirectory)
{
    size_t tailLength = tail ? MeasureText(tail) : 0;
    if (ClientCommandLineLength(tailLength) > CLIENT_COMMAND_LINE_LIMIT) {
        ReportError(CREATE_PROCESS_FAILED, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // An absolute application name keeps the system from searching other
    // folders for the client.
    char16_t applicationName[CLIENT_APPLICATION_NAME_CAPACITY];
    if (!ComposeClientApplicationName(launcherDirectory, applicationName)) {
        ReportError(CREATE_PROCESS_FAILED, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    char16_t* commandLine = ComposeClientCommandLine(tail, tailLength);
    if (!commandLine) {
        ReportError(CREATE_PROCESS_FAILED, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    PROCESS_INFORMATION processInformation = {};
    bool created = CreateProcessW(applicationName, commandLine, nullptr, nullptr, FALSE, 0, nullptr,
                                  launcherDirectory, &startupInfo, &processInformation) != 0;
    if (created) {
        CloseHandle(processInformation.hProcess);
        CloseHandle(processInformation.hThread);
    } else {
        ReportError(CREATE_PROCESS_FAILED, GetLastError());
    }
    ReleaseClientCommandLine(commandLine);
    return created;
}
