// An application for the tests that authenticates through PAM with
// pam_credpair_conv as its conversation.
//
//   credpair_pam_app CONFDIR SERVICE USER PASSWORD [SERVICE USER PASSWORD]...
//
// For each triple, reads the service file CONFDIR/SERVICE and runs
// pam_authenticate on a handle of its own, with USER and PASSWORD as the
// application's credentials, and prints "SERVICE CODE" with the result code
// (0 for success).  Exits with 0 once all have run, 100 when PAM cannot
// start.  Many authentications in one process keep a run under a memory
// checker short.
#include <security/pam_appl.h>
#include <security/pam_credpair.h>

#include <stdio.h>

constexpr int app_failed = 100;

static int app_authenticate(const char *confdir, const char *service, const char *user,
                            const char *password)
{
    pam_credpair_data cred = {user, password};
    pam_conv conv = {pam_credpair_conv, &cred};
    pam_handle_t *pamh = nullptr;
    int rc = pam_start_confdir(service, user, &conv, confdir, &pamh);
    if (rc != PAM_SUCCESS) {
        fprintf(stderr, "pam_start_confdir %s: %d\n", service, rc);
        return app_failed;
    }
    rc = pam_authenticate(pamh, 0);
    printf("%s %d\n", service, rc);
    pam_end(pamh, rc);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 5 || (argc - 2) % 3 != 0) {
        fprintf(stderr, "usage: credpair_pam_app CONFDIR SERVICE USER PASSWORD...\n");
        return app_failed;
    }
    for (int i = 2; i < argc; i += 3)
        if (app_authenticate(argv[1], argv[i], argv[i + 1], argv[i + 2]) != 0)
            return app_failed;
    return 0;
}
