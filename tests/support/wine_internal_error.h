/* Wine's internal error 1359 (ERROR_INTERNAL_ERROR): Wine's CreateProcessW gives it now and then
   when more prefixes run at once than the machine holds. It says nothing about the launcher, so
   every program and test reacts to it the one same way: a creation that Wine refused with it, or
   a launch whose one box shows it (the launcher reports its client's creation refused), is made
   again, at most WINE_INTERNAL_ERROR_RERUNS times, and counted; one that still meets it fails,
   naming Wine's error. tests/wine/wine.py holds the same numbers for the Python side, and a test
   reads this file to see that the two agree. */
#ifndef WINE_INTERNAL_ERROR_H
#define WINE_INTERNAL_ERROR_H

#define WINE_INTERNAL_ERROR 1359
/* The launcher's one box when Wine refused the creation of its client. */
#define WINE_INTERNAL_ERROR_BOX_TEXT "Create process failed, error = 0x0000054F\n"
#define WINE_INTERNAL_ERROR_RERUNS 3
/* How a check or a test names a launch that met it in every run (tools/mutate.py counts such a
   failure as inconclusive, not as a fault caught). */
#define WINE_INTERNAL_ERROR_FAILURE "Wine's internal error 1359 (0x0000054F) in every run"

#endif
