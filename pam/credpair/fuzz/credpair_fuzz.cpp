// libFuzzer target: any bytes as the binary prompt that a PAM module hands
// pam_credpair_conv, in a heap buffer exactly as long as the prompt's own
// length field says (never less than that field's four bytes), so that
// AddressSanitizer sees any read past it.  The prompt is put to the
// function for two users, as a binary prompt and as every other message
// style, alone and with a second message.
//
// Beyond "no crash" it checks the answer against the packet frame read
// plainly: only a binary prompt alone, at least 15 bytes long, with
// control 2 and "credpair/" is one of its own; one whose flag's two low
// bits are set must name, NUL-terminated within its length, the user the
// application holds, and gets PAM_CONV_AGAIN for another user.  Every
// other message gets PAM_CONV_ERR with the response left alone.  The reply
// to its own prompt is exactly control 3, the user, a NUL and the password
// in a buffer of the length it gives plus one NUL.
#include "fuzz_support.h"

#include <security/pam_credpair.h>

#include <string.h>

#include <algorithm>
#include <string>

namespace
{

enum {
    LONGEST = 1 << 16, // longer declared lengths are cut to the input's size
    OWN_PROMPT = 15,   // length, control, "credpair/", flag
};

uint32_t length_field(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The answer due to prompt p (len bytes by its own field) for user.
int due(const unsigned char *p, uint32_t len, int style, int count, const std::string &user)
{
    if (count != 1 || style != PAM_BINARY_PROMPT || len < OWN_PROMPT || p[4] != 2 ||
        memcmp(p + 5, "credpair/", 9) != 0)
        return PAM_CONV_ERR;
    if ((p[14] & 3) != 3)
        return PAM_SUCCESS;
    const unsigned char *end = p + len;
    const unsigned char *nul = std::find(p + OWN_PROMPT, end, 0);
    if (nul == end)
        return PAM_CONV_ERR;
    return user == std::string(p + OWN_PROMPT, nul) ? PAM_SUCCESS : PAM_CONV_AGAIN;
}

void check_reply(const pam_response *r, const pam_credpair_data &cred)
{
    std::string want = std::string("\3") + cred.user_name + '\0' + cred.password;
    uint32_t len = (uint32_t)want.size() + 4;
    const unsigned char *got = reinterpret_cast<const unsigned char *>(r->resp);
    if (r->resp_retcode != 0 || length_field(got) != len ||
        memcmp(got + 4, want.data(), want.size()) != 0 || got[len] != 0)
        fuzz::finding("the reply is not the credentials' packet");
}

void ask(const unsigned char *prompt, uint32_t len, int style, int count,
         const pam_credpair_data &cred)
{
    pam_message m = {style, reinterpret_cast<const char *>(prompt)};
    const pam_message *msgs[2] = {&m, &m};
    pam_response untouched;
    pam_response *resp = &untouched;
    int rc = pam_credpair_conv(count, msgs, &resp, const_cast<pam_credpair_data *>(&cred));
    int want = due(prompt, len, style, count, cred.user_name);
    if (rc != want)
        fuzz::finding("answered %d where %d was due (style %d, %d messages)", rc, want, style,
                      count);
    if (rc != PAM_SUCCESS) {
        if (resp != &untouched)
            fuzz::finding("the response was changed on a refusal");
        return;
    }
    check_reply(resp, cred);
    free(resp->resp);
    free(resp);
}

// Without credentials, a message or a place for the response, even its
// own prompt is refused and nothing is answered.
void refused_without_credentials(const unsigned char *prompt)
{
    pam_message m = {PAM_BINARY_PROMPT, reinterpret_cast<const char *>(prompt)};
    const pam_message *msgs[1] = {&m};
    const pam_message *none[1] = {nullptr};
    pam_credpair_data no_password = {"alice", nullptr}, no_user = {nullptr, "s3cret"};
    pam_credpair_data cred = {"alice", "s3cret"};
    pam_response untouched;
    pam_response *resp = &untouched;
    int rc[] = {
        pam_credpair_conv(1, msgs, &resp, nullptr),
        pam_credpair_conv(1, msgs, &resp, &no_password),
        pam_credpair_conv(1, msgs, &resp, &no_user),
        pam_credpair_conv(1, none, &resp, &cred),
        pam_credpair_conv(1, nullptr, &resp, &cred),
        pam_credpair_conv(1, msgs, nullptr, &cred),
        pam_credpair_conv(0, msgs, &resp, &cred),
    };
    for (int r : rc)
        if (r != PAM_CONV_ERR || resp != &untouched)
            fuzz::finding("answered %d without all it needs", r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char head[4] = {0, 0, 0, 0};
    memcpy(head, data, size < 4 ? size : 4);
    uint32_t len = length_field(head);
    if (len > LONGEST)
        len = (uint32_t)size;
    size_t room = len < 4 ? 4 : len;
    unsigned char *prompt = static_cast<unsigned char *>(malloc(room));
    memset(prompt, 0xa5, room);
    memcpy(prompt, data, size < room ? size : room);
    prompt[0] = (unsigned char)(len >> 24);
    prompt[1] = (unsigned char)(len >> 16);
    prompt[2] = (unsigned char)(len >> 8);
    prompt[3] = (unsigned char)len;

    static const pam_credpair_data users[] = {{"alice", "s3cret"}, {"", ""}};
    static const int styles[] = {PAM_BINARY_PROMPT, PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON,
                                 PAM_ERROR_MSG, PAM_TEXT_INFO};
    for (const pam_credpair_data &cred : users) {
        for (int style : styles)
            ask(prompt, len, style, 1, cred);
        ask(prompt, len, PAM_BINARY_PROMPT, 2, cred);
    }
    refused_without_credentials(prompt);
    free(prompt);
    return 0;
}
