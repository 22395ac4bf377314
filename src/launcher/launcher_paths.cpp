/*
 * Shortens a path to its folder, searching backwards from the end.
 */
#include "launcher/launcher_paths.h"

#include "launcher/text.h"

void CutToDirectory(char16_t* path)
{
    size_t at = MeasureText(path);
    while (at > 0) {
        --at;
        if (path[at] == u'\\' || path[at] == u'/') {
            // In "C:\a.exe" at is 2, so the cut falls at 3.
            bool leavesBareDrive = at > 0 && path[at - 1] == u':';
            path[leavesBareDrive ? at + 1 : at] = u'\0';
            return;
        }
    }
}
