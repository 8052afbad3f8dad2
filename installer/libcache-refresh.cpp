/*
 * libcache-refresh - rebuild the dynamic linker's cache from a package script.
 *
 * Inside a package manager's script (RPM_INSTALL_NAME present) and not while
 * the system itself is being installed (DURING_INSTALL absent), runs
 * /sbin/ldconfig and then /usr/sbin/jailsync lib.  ldconfig's failure is
 * passed on as the exit status; jailsync's is ignored.  Arguments are ignored.
 */
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs path with argv as a child with the inherited environment and returns
 * its exit status, or 1 when it can't be started, waited for, or was killed. */
static int run_child(const char *path, char *const argv[])
{
    pid_t pid = vfork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execv(path, argv);
        _exit(1);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(void)
{
    static char ldconfig_name[] = "ldconfig";
    static char jailsync_name[] = "jailsync";
    static char lib_arg[] = "lib";
    char *const ldconfig_argv[] = {ldconfig_name, NULL};
    char *const jailsync_argv[] = {jailsync_name, lib_arg, NULL};

    if (getenv("RPM_INSTALL_NAME") == NULL)
        return 0;
    if (getenv("DURING_INSTALL") != NULL)
        return 0;
    int r = run_child("/sbin/ldconfig", ldconfig_argv);
    if (r != 0)
        return r;
    run_child("/usr/sbin/jailsync", jailsync_argv);
    return 0;
}
