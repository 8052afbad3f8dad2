/*
 * set_title - show a title in place of the program's arguments.
 *
 * A title that fits into the first argument string replaces it and leaves
 * the other arguments alone.  A longer one may use the argument strings that
 * follow the first without a gap and, when its first string follows the
 * last of those, the environment strings laid out after them: the kernel
 * places all of these end to end, and listings read them as one area.  The
 * whole area is cleared and as much of the title as fits is copied in,
 * keeping the area's last byte NUL.  The overwritten strings (the
 * environment included) must not be used afterwards.
 */
#include "set_title.h"

#include <string.h>

extern char **environ;

/* The end (one past the terminating NUL) of the strings in list, starting
 * with the one at end, as long as each follows the previous without a gap. */
static char *join_strings(char *end, char **list, int count)
{
    for (int i = 0; i < count && list[i] == end; ++i)
        end = list[i] + strlen(list[i]) + 1;
    return end;
}

static int count_strings(char **list)
{
    int count = 0;

    while (list != NULL && list[count] != NULL)
        ++count;
    return count;
}

void set_title(char **argv, int argc, const char *title)
{
    if (argc < 1 || argv[0] == NULL)
        return;

    size_t title_len = strlen(title);
    size_t first_len = strlen(argv[0]);
    if (title_len <= first_len) {
        memset(argv[0], 0, first_len);
        memcpy(argv[0], title, title_len);
        return;
    }

    char *start = argv[0];
    char *end = join_strings(start + first_len + 1, argv + 1, argc - 1);
    end = join_strings(end, environ, count_strings(environ));

    size_t area = (size_t)(end - start);
    size_t copied = title_len < area - 1 ? title_len : area - 1;
    memset(start, 0, area);
    memcpy(start, title, copied);
}
