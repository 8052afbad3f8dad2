/*
 * user-uid - print the numeric user id of a user name.
 *
 * Usage: user-uid USERNAME
 *
 * Exit status 1, without a message, when there is no such user, so that
 * package scripts can test for a user's existence.
 */
#include <pwd.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        const char *prog = argc > 0 && argv[0] ? argv[0] : "user-uid";
        const char *slash = strrchr(prog, '/');
        fprintf(stderr, "Usage: %s <username>\n", slash ? slash + 1 : prog);
        return 1;
    }
    struct passwd *pw = getpwnam(argv[1]);
    if (pw == NULL)
        return 1;
    printf("%u\n", (unsigned)pw->pw_uid);
    return 0;
}
