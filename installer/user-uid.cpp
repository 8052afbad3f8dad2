/*
 * user-uid - print the numeric user id of a user name.
 *
 * Usage: user-uid USERNAME
 *
 * Exit status 1, without a message, when there is no such user, so that
 * package scripts can test for a user's existence.
 */
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "user-uid";
    const char *slash = strrchr(prog, '/');
    const char *name = slash ? slash + 1 : prog;
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <username>\n", name);
        return 1;
    }
    struct passwd *pw = getpwnam(argv[1]);
    if (pw == NULL)
        return 1;
    printf("%u\n", (unsigned)pw->pw_uid);
    /* A script that reads the id must not take an empty answer for it. */
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        fprintf(stderr, "%s: standard output: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}
