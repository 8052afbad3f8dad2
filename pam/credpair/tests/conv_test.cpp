// pam_credpair_conv called in the built library: which conversations it
// answers, and the reply packet byte for byte.
//
// Each prompt is copied into a heap buffer of exactly its own size, so that
// the sanitizer build catches any read beyond it.
#include "bytes.h"

#include <security/pam_credpair.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

// A packet: length field (the packet's own size unless given), control, data.
std::string packet(unsigned char ctrl, const std::string &data, long len = -1)
{
    uint32_t n = len < 0 ? uint32_t(data.size() + 5) : uint32_t(len);
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(ctrl)} + data;
}

// A prompt with the given flag byte and what follows it.
std::string prompt(int flag, const std::string &rest = "")
{
    return packet(2, "credpair/"s + char(flag) + rest);
}

// The same with a user name and its terminator after the flag byte.
std::string asking(int flag, const std::string &name)
{
    return prompt(flag, name + '\0');
}

// An exactly sized heap copy of a prompt.
struct HeapPacket {
    explicit HeapPacket(const std::string &p) : data(static_cast<char *>(malloc(p.size())))
    {
        memcpy(data, p.data(), p.size());
    }
    ~HeapPacket()
    {
        free(data);
    }
    HeapPacket(const HeapPacket &) = delete;
    HeapPacket &operator=(const HeapPacket &) = delete;
    char *data;
};

pam_response *const untouched = reinterpret_cast<pam_response *>(uintptr_t(0x5a5a));

struct Answer {
    int rc;
    bool resp_untouched;
    std::string reply; // first `size` bytes of the reply, when answered
};

// Calls the function on one message and collects what it answered; `size`
// bytes of the reply are read, so a buffer shorter than expected shows up in
// the sanitizer build.
Answer converse(const std::string &pkt, int style, const char *user, const char *pw, size_t size)
{
    HeapPacket copy(pkt);
    pam_message m = {style, copy.data};
    const pam_message *msgs[] = {&m};
    pam_credpair_data cred = {user, pw};
    pam_response *resp = untouched;
    Answer a = {pam_credpair_conv(1, msgs, &resp, &cred), resp == untouched, ""};
    if (a.rc == PAM_SUCCESS && resp != nullptr && resp != untouched) {
        EXPECT_EQ(resp->resp_retcode, 0);
        a.reply.assign(resp->resp, size);
        free(resp->resp);
        free(resp);
    }
    return a;
}

struct Case {
    const char *what;
    std::string prompt;
    int style;
    const char *user;
    const char *password;
    int rc;
    std::string reply; // whole reply buffer, trailing zero byte included
};

const std::string pw70000(70000, 'p');

const Case cases[] = {
    // Replies, byte for byte.
    {"name of 3 bytes, password of 4", asking(3, "abc"), PAM_BINARY_PROMPT, "abc", "wxyz",
     PAM_SUCCESS, "\0\0\0\x0d\x03"s + "abc\0wxyz\0"s},
    {"empty name and password", prompt(0), PAM_BINARY_PROMPT, "", "", PAM_SUCCESS,
     "\0\0\0\x06\x03\0\0"s},
    {"length field over three bytes", prompt(0), PAM_BINARY_PROMPT, "abc", pw70000.c_str(),
     PAM_SUCCESS, "\0\x01\x11\x79\x03"s + "abc\0"s + pw70000 + '\0'},
    {"empty name asked for", asking(3, ""), PAM_BINARY_PROMPT, "", "pw", PAM_SUCCESS,
     "\0\0\0\x08\x03\0pw\0"s},
    // The flag byte: only both low bits set ask for a comparison.
    {"flag 0, another user named", asking(0, "zed"), PAM_BINARY_PROMPT, "abc", "pw", PAM_SUCCESS,
     "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"flag 1, another user named", asking(1, "zed"), PAM_BINARY_PROMPT, "abc", "pw", PAM_SUCCESS,
     "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"flag 2, another user named", asking(2, "zed"), PAM_BINARY_PROMPT, "abc", "pw", PAM_SUCCESS,
     "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"flag 0xfc, another user named", asking(0xfc, "zed"), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_SUCCESS, "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"flag 0xff, same user", asking(0xff, "abc"), PAM_BINARY_PROMPT, "abc", "pw", PAM_SUCCESS,
     "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"bytes after the name ignored", asking(3, "abc") + "junk", PAM_BINARY_PROMPT, "abc", "pw",
     PAM_SUCCESS, "\0\0\0\x0b\x03"s + "abc\0pw\0"s},
    {"flag 3, another user", asking(3, "zed"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_AGAIN, ""},
    {"flag 7, another user", asking(7, "zed"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_AGAIN, ""},
    {"flag 3, shorter name", asking(3, "ab"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_AGAIN, ""},
    {"flag 3, longer name", asking(3, "abcd"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_AGAIN, ""},
    {"flag 3, other case", asking(3, "ABC"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_AGAIN, ""},
    // Messages of other styles, even with a good packet.
    {"text prompt, echo off", prompt(0), PAM_PROMPT_ECHO_OFF, "abc", "pw", PAM_CONV_ERR, ""},
    {"text prompt, echo on", prompt(0), PAM_PROMPT_ECHO_ON, "abc", "pw", PAM_CONV_ERR, ""},
    {"error message", prompt(0), PAM_ERROR_MSG, "abc", "pw", PAM_CONV_ERR, ""},
    {"information message", prompt(0), PAM_TEXT_INFO, "abc", "pw", PAM_CONV_ERR, ""},
    {"radio prompt", prompt(0), PAM_RADIO_TYPE, "abc", "pw", PAM_CONV_ERR, ""},
    // Control value and prefix.
    {"control 1", packet(1, "credpair/\x00"s), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
    {"control 3", packet(3, "credpair/\x00"s), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
    {"prefix in capitals", packet(2, "CREDPAIR/\x00"s), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_CONV_ERR, ""},
    {"prefix in mixed case", packet(2, "Credpair/\x00"s), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_CONV_ERR, ""},
    {"prefix without the slash", packet(2, "credpair\x00\x00"s), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_CONV_ERR, ""},
    {"another prefix", packet(2, "credpaid/\x00"s), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR,
     ""},
    // Prompts too short for what has to be read from them.
    {"length field only", packet(2, "", 0).substr(0, 4), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_CONV_ERR, ""},
    {"no flag byte", packet(2, "credpair/"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
    {"length field short of the flag", packet(2, "credpair/\x00"s, 14), PAM_BINARY_PROMPT, "abc",
     "pw", PAM_CONV_ERR, ""},
    {"length field of zero", packet(2, "credpair/\x00"s, 0), PAM_BINARY_PROMPT, "abc", "pw",
     PAM_CONV_ERR, ""},
    {"name without terminator", prompt(3, "abc"), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
    {"name's terminator past the length", packet(2, "credpair/\x03"s + "abc\0"s, 18),
     PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
    {"flag asks, nothing after it", prompt(3), PAM_BINARY_PROMPT, "abc", "pw", PAM_CONV_ERR, ""},
};

TEST(credpair_conv, answers_and_refuses_by_packet_layout)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = converse(c.prompt, c.style, c.user, c.password, c.reply.size());
        EXPECT_EQ(a.rc, c.rc);
        if (c.rc == PAM_SUCCESS)
            EXPECT_TRUE(tsup::same_bytes(a.reply, c.reply));
        else
            EXPECT_TRUE(a.resp_untouched);
    }
}

// One call's arguments, built around a good prompt, for a case to spoil.
struct Call {
    std::string packet = asking(3, "abc");
    pam_message msg = {PAM_BINARY_PROMPT, nullptr};
    pam_message second = {PAM_BINARY_PROMPT, nullptr};
    const pam_message *msgs[2] = {&msg, &second};
    pam_credpair_data cred = {"abc", "pw"};
    int num_msg = 1;
    const pam_message **msgs_arg = msgs;
    pam_response *resp = untouched;
    pam_response **resp_arg = &resp;
    void *data = &cred;
};

struct CallCase {
    const char *what;
    std::function<void(Call &)> spoil;
};

const CallCase call_cases[] = {
    {"no message", [](Call &c) { c.num_msg = 0; }},
    {"negative count", [](Call &c) { c.num_msg = -1; }},
    {"two good messages", [](Call &c) { c.num_msg = 2; }},
    {"null message array", [](Call &c) { c.msgs_arg = nullptr; }},
    {"null message", [](Call &c) { c.msgs[0] = nullptr; }},
    {"null prompt text", [](Call &c) { c.msg.msg = nullptr; }},
    {"null application data", [](Call &c) { c.data = nullptr; }},
    {"null user name", [](Call &c) { c.cred.user_name = nullptr; }},
    {"null password", [](Call &c) { c.cred.password = nullptr; }},
};

TEST(credpair_conv, refuses_calls_that_are_not_one_good_prompt)
{
    for (const CallCase &cc : call_cases) {
        SCOPED_TRACE(cc.what);
        Call c;
        HeapPacket copy(c.packet);
        c.msg.msg = c.second.msg = copy.data;
        cc.spoil(c);
        EXPECT_EQ(pam_credpair_conv(c.num_msg, c.msgs_arg, c.resp_arg, c.data), PAM_CONV_ERR);
        EXPECT_EQ(c.resp, untouched);
    }
    Call c;
    HeapPacket copy(c.packet);
    c.msg.msg = copy.data;
    EXPECT_EQ(pam_credpair_conv(1, c.msgs, nullptr, &c.cred), PAM_CONV_ERR) << "null resp";
}

TEST(credpair_conv, replies_are_fresh_allocations_and_texts_are_not_changed)
{
    // The name and password are in read-only memory: writing to them would
    // fault.  The prompt is in the heap, where a change must be looked for.
    const char *user = "abc", *pw = "wxyz";
    HeapPacket copy(asking(3, user));
    pam_message m = {PAM_BINARY_PROMPT, copy.data};
    const pam_message *msgs[] = {&m};
    pam_credpair_data cred = {user, pw};
    pam_response *first = nullptr, *second = nullptr;
    ASSERT_EQ(pam_credpair_conv(1, msgs, &first, &cred), PAM_SUCCESS);
    ASSERT_EQ(pam_credpair_conv(1, msgs, &second, &cred), PAM_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_NE(first->resp, second->resp);
    EXPECT_TRUE(tsup::same_bytes(std::string(first->resp, 14), std::string(second->resp, 14)));
    const std::string sent = asking(3, user);
    EXPECT_TRUE(tsup::same_bytes(std::string(copy.data, sent.size()), sent));
    for (pam_response *r : {first, second}) {
        free(r->resp);
        free(r);
    }
}

} // namespace
