/* The client every benchmark installation starts: it ends at once, so that a
   run measures the program that starts it. No runtime, kernel32 alone. */
#include <windows.h>

void ClientEntry(void)
{
    ExitProcess(0);
}
