/*
 * nssrepair-run - replace this program with the sibling script
 * /sbin/nssrepair.sh, whose exit status becomes the caller's.  Arguments are
 * not passed on.  A missing script is not an error for the package script
 * that calls us: the status is then 0.
 */
#include <unistd.h>

int main(void)
{
    static char script_name[] = "nssrepair";
    char *const script_argv[] = {script_name, NULL};

    execv("/sbin/nssrepair.sh", script_argv);
    return 0;
}
