/*
 * erase-ldconfig - run /sbin/ldconfig when a package's last copy is erased.
 *
 * The package manager passes the number of copies that remain as the first
 * script argument (or in RPM_INSTALL_ARG1).  Only "0", or no value at all,
 * means the package is gone for good and the linker cache must be rebuilt;
 * the program then replaces itself with ldconfig, whose status becomes ours.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char ldconfig_name[] = "ldconfig";
    char *const ldconfig_argv[] = {ldconfig_name, NULL};

    const char *deciding = argc > 1 ? argv[1] : getenv("RPM_INSTALL_ARG1");
    if (deciding != NULL && strcmp(deciding, "0") != 0)
        return 0;
    execv("/sbin/ldconfig", ldconfig_argv);
    return 1;
}
