// pam_credpair_conv: a PAM conversation function that answers one
// "credpair/" binary prompt with the user name and password that the
// application already holds, and refuses every other conversation.
//
// Packet frame, the same in both directions:
//   bytes 0-3  total length of the packet, unsigned, most significant byte
//              first; it counts these four bytes and the control byte
//   byte  4    control value
//   bytes 5-   data
//
// The prompt answered carries control 2, the nine bytes "credpair/" (no
// terminator) and a flag byte.  When the flag's two low bits are both set, a
// NUL-terminated user name follows that must equal the application's; a
// prompt for another user gets PAM_CONV_AGAIN so that the module can ask
// elsewhere.  Nothing after that is looked at, and nothing is read beyond
// the length that the prompt gives for itself.
//
// The reply carries control 3, the user name, a NUL and the password.  One
// more NUL ends the buffer outside the counted length, so that a module may
// read the password as a C string.
//
// Nothing is kept between calls: the response array (malloc) and the reply
// buffer (calloc) both pass to the caller, who frees them.  The password is
// copied once, straight into the reply, and nowhere else.  Running out of
// memory is reported as PAM_CONV_ERR; a library must not end its host.

#include <security/pam_credpair.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr size_t credpair_ctrl_off = 4;   // control value
constexpr size_t credpair_prefix_off = 5; // "credpair/"
constexpr size_t credpair_flag_off = 14;  // flag byte of the prompt
constexpr size_t credpair_user_off = 15;  // user name, when the flag asks for one
constexpr size_t credpair_head_len = 5;   // length field and control value

constexpr unsigned char credpair_ctrl_prompt = 2;
constexpr unsigned char credpair_ctrl_reply = 3;
constexpr unsigned char credpair_flag_user = 0x03; // both set: the prompt names a user

constexpr char credpair_prefix[] = "credpair/";
constexpr size_t credpair_prefix_len = sizeof credpair_prefix - 1;

// Largest reply length: the field is 32 bits, and the buffer holds one byte
// more than the length counts.
constexpr size_t credpair_reply_max = UINT32_MAX - 1;

static_assert(credpair_prefix_off + credpair_prefix_len == credpair_flag_off);
static_assert(credpair_flag_off + 1 == credpair_user_off);

uint32_t credpair_get_len(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void credpair_put_len(unsigned char *p, uint32_t len)
{
    p[0] = (unsigned char)(len >> 24);
    p[1] = (unsigned char)(len >> 16);
    p[2] = (unsigned char)(len >> 8);
    p[3] = (unsigned char)len;
}

bool credpair_data_ok(const pam_credpair_data *cred)
{
    return cred != nullptr && cred->user_name != nullptr && cred->password != nullptr;
}

// Decides whether the message is a prompt this library answers for
// user_name: PAM_SUCCESS when it is, PAM_CONV_AGAIN when it names another
// user, PAM_CONV_ERR for anything else, including a prompt too short to hold
// what has to be read from it.
int credpair_check_prompt(const pam_message *m, const char *user_name)
{
    if (m->msg_style != PAM_BINARY_PROMPT || m->msg == nullptr)
        return PAM_CONV_ERR;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(m->msg);
    uint32_t len = credpair_get_len(p);
    if (len < credpair_user_off)
        return PAM_CONV_ERR;
    if (p[credpair_ctrl_off] != credpair_ctrl_prompt)
        return PAM_CONV_ERR;
    if (memcmp(p + credpair_prefix_off, credpair_prefix, credpair_prefix_len) != 0)
        return PAM_CONV_ERR;
    if ((p[credpair_flag_off] & credpair_flag_user) != credpair_flag_user)
        return PAM_SUCCESS;
    const unsigned char *name = p + credpair_user_off;
    if (memchr(name, 0, len - credpair_user_off) == nullptr)
        return PAM_CONV_ERR;
    if (strcmp(reinterpret_cast<const char *>(name), user_name) != 0)
        return PAM_CONV_AGAIN;
    return PAM_SUCCESS;
}

// Builds the reply packet in a zeroed buffer of its own.  Returns null when
// memory runs out or the texts are too long for the length field.
char *credpair_build_reply(const pam_credpair_data *cred)
{
    size_t u = strlen(cred->user_name);
    size_t p = strlen(cred->password);
    size_t fixed = credpair_head_len + 1; // head and the name's terminator
    if (u > credpair_reply_max - fixed || p > credpair_reply_max - fixed - u)
        return nullptr;
    size_t len = fixed + u + p;
    unsigned char *buf = static_cast<unsigned char *>(calloc(len + 1, 1));
    if (buf == nullptr)
        return nullptr;
    credpair_put_len(buf, (uint32_t)len);
    buf[credpair_ctrl_off] = credpair_ctrl_reply;
    memcpy(buf + credpair_head_len, cred->user_name, u + 1);
    memcpy(buf + credpair_head_len + u + 1, cred->password, p);
    return reinterpret_cast<char *>(buf);
}

} // namespace

int pam_credpair_conv(int num_msg, const struct pam_message **msg, struct pam_response **resp,
                      void *appdata_ptr)
{
    const pam_credpair_data *cred = static_cast<const pam_credpair_data *>(appdata_ptr);
    if (num_msg != 1)
        return PAM_CONV_ERR;
    if (msg == nullptr || msg[0] == nullptr || resp == nullptr || !credpair_data_ok(cred))
        return PAM_CONV_ERR;
    int rc = credpair_check_prompt(msg[0], cred->user_name);
    if (rc != PAM_SUCCESS)
        return rc;

    pam_response *reply = static_cast<pam_response *>(malloc(sizeof *reply));
    *resp = nullptr;
    if (reply == nullptr)
        return PAM_CONV_ERR;
    reply->resp = credpair_build_reply(cred);
    if (reply->resp == nullptr) {
        free(reply);
        return PAM_CONV_ERR;
    }
    reply->resp_retcode = 0;
    *resp = reply;
    return PAM_SUCCESS;
}
