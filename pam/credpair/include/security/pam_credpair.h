/*
 * pam_credpair.h - a PAM conversation function for applications that already
 * hold the user's name and password.
 *
 * The application puts pam_credpair_conv into its struct pam_conv, with a
 * pointer to a struct pam_credpair_data as the appdata_ptr, and hands that
 * record to pam_start().  The function answers a single binary prompt
 * (PAM_BINARY_PROMPT) whose data begin with "credpair/" and refuses every
 * other conversation.  See pam_credpair_conv(3).
 */
#ifndef SECURITY_PAM_CREDPAIR_H
#define SECURITY_PAM_CREDPAIR_H

#include <security/pam_appl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The credentials to present.  Both texts are NUL-terminated, must not be
 * null, and must stay alive for as long as the PAM handle may converse. */
struct pam_credpair_data {
    const char *user_name;
    const char *password;
};
typedef struct pam_credpair_data pam_credpair_data;

/* Answers a "credpair/" binary prompt with the user name and password of the
 * struct pam_credpair_data at appdata_ptr.  Returns PAM_SUCCESS with *resp
 * set to a malloc'd response whose resp is a malloc'd reply packet (the
 * caller frees both), PAM_CONV_AGAIN when the prompt names another user, or
 * PAM_CONV_ERR for any other conversation or when memory runs out. */
int pam_credpair_conv(int num_msg, const struct pam_message **msg, struct pam_response **resp,
                      void *appdata_ptr);

#ifdef __cplusplus
}
#endif

#endif /* SECURITY_PAM_CREDPAIR_H */
