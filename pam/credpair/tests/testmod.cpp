// A PAM module for the tests: asks the application's conversation for the
// user name and password with one "credpair/" binary prompt and accepts when
// the reply carries the credentials it was configured with.
//
// Arguments (in the service file):
//   user=NAME      the user name to expect in the reply
//   password=TEXT  the password to expect
//   flag=N         the prompt's flag byte, decimal (default 0)
//   ask=NAME       the user name the prompt carries after the flag byte
//                  (default: the expected user name)
//   style=text     send a text prompt instead of the binary one
//
// Results: PAM_SUCCESS for the right reply, PAM_AUTH_ERR for wrong
// credentials, PAM_USER_UNKNOWN when the conversation answers that the
// prompt names another user, PAM_CONV_ERR when it refuses otherwise, and
// PAM_AUTHINFO_UNAVAIL for a reply that is not a well-formed packet.
#include <security/pam_modules.h>

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

constexpr unsigned char testmod_ctrl_prompt = 2;
constexpr unsigned char testmod_ctrl_reply = 3;
constexpr size_t testmod_head = 5;

struct testmod_args {
    std::string user, password, ask;
    int flag = 0;
    bool ask_given = false;
    bool text_style = false;
};

testmod_args testmod_parse(int argc, const char **argv)
{
    testmod_args a;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        std::string key = arg.substr(0, arg.find('=') + 1), value = arg.substr(key.size());
        if (key == "user=")
            a.user = value;
        else if (key == "password=")
            a.password = value;
        else if (key == "flag=")
            a.flag = atoi(value.c_str());
        else if (key == "ask=")
            a.ask = value, a.ask_given = true;
        else if (arg == "style=text")
            a.text_style = true;
    }
    if (!a.ask_given)
        a.ask = a.user;
    return a;
}

std::string testmod_prompt(const testmod_args &a)
{
    std::string data = "credpair/";
    data += char(a.flag);
    if ((a.flag & 3) == 3)
        data += a.ask + '\0';
    uint32_t len = uint32_t(data.size() + testmod_head);
    std::string p = {char(len >> 24), char(len >> 16), char(len >> 8), char(len),
                     char(testmod_ctrl_prompt)};
    return p + data;
}

uint32_t testmod_len(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Checks the reply frame and compares the credentials it carries.
int testmod_check(const testmod_args &a, const unsigned char *r)
{
    if (r == nullptr || r[4] != testmod_ctrl_reply)
        return PAM_AUTHINFO_UNAVAIL;
    uint32_t len = testmod_len(r);
    const char *name = reinterpret_cast<const char *>(r + testmod_head);
    if (len <= testmod_head || memchr(name, 0, len - testmod_head) == nullptr || r[len] != 0)
        return PAM_AUTHINFO_UNAVAIL;
    size_t u = strlen(name);
    std::string pw(name + u + 1, len - testmod_head - u - 1);
    if (pw.find('\0') != std::string::npos)
        return PAM_AUTHINFO_UNAVAIL;
    return name == a.user && pw == a.password ? PAM_SUCCESS : PAM_AUTH_ERR;
}

int testmod_authenticate(pam_handle_t *pamh, const testmod_args &a)
{
    const void *item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr)
        return PAM_SYSTEM_ERR;
    const pam_conv *conv = static_cast<const pam_conv *>(item);
    std::string packet = testmod_prompt(a);
    pam_message m = {a.text_style ? PAM_PROMPT_ECHO_OFF : PAM_BINARY_PROMPT, packet.data()};
    const pam_message *msgs[] = {&m};
    pam_response *resp = nullptr;
    int rc = conv->conv(1, msgs, &resp, conv->appdata_ptr);
    if (rc == PAM_CONV_AGAIN)
        return PAM_USER_UNKNOWN;
    if (rc != PAM_SUCCESS)
        return PAM_CONV_ERR;
    rc = testmod_check(a, reinterpret_cast<const unsigned char *>(resp->resp));
    if (resp->resp != nullptr)
        explicit_bzero(resp->resp, testmod_len(reinterpret_cast<unsigned char *>(resp->resp)));
    free(resp->resp);
    free(resp);
    return rc;
}

} // namespace

extern "C" int pam_sm_authenticate(pam_handle_t *pamh, int, int argc, const char **argv)
{
    return testmod_authenticate(pamh, testmod_parse(argc, argv));
}

extern "C" int pam_sm_setcred(pam_handle_t *, int, int, const char **)
{
    return PAM_SUCCESS;
}
