// pam_credpair_conv when memory runs out.  This test program puts its own
// malloc, calloc and free in front of the C library's (they forward to it),
// so that one chosen allocation can be made to fail and the frees counted;
// the library under test is the shipped one, unchanged.
#include <security/pam_credpair.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void __libc_free(void *p);

namespace
{

// Set by a test around one call; read by the allocators below.
bool fail_malloc, fail_calloc;
void *last_malloc;
void *freed;

} // namespace

extern "C" void *malloc(size_t size)
{
    if (fail_malloc)
        return nullptr;
    last_malloc = __libc_malloc(size);
    return last_malloc;
}

extern "C" void *calloc(size_t n, size_t size)
{
    return fail_calloc ? nullptr : __libc_calloc(n, size);
}

extern "C" void free(void *p)
{
    freed = p;
    __libc_free(p);
}

namespace
{

struct Case {
    const char *what;
    bool fail_malloc, fail_calloc;
};

const Case cases[] = {
    {"no memory for the response array", true, false},
    {"no memory for the reply buffer", false, true},
};

TEST(credpair_alloc, out_of_memory_is_a_quiet_conversation_error)
{
    const std::string pkt("\0\0\0\x13\x02"
                          "credpair/\x03"
                          "abc",
                          19);
    pam_message m = {PAM_BINARY_PROMPT, pkt.c_str()};
    const pam_message *msgs[] = {&m};
    pam_credpair_data cred = {"abc", "wxyz"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pam_response *resp = reinterpret_cast<pam_response *>(uintptr_t(0x5a5a));
        testing::internal::CaptureStdout();
        last_malloc = freed = nullptr;
        fail_malloc = c.fail_malloc;
        fail_calloc = c.fail_calloc;
        int rc = pam_credpair_conv(1, msgs, &resp, &cred);
        fail_malloc = fail_calloc = false;
        void *array = last_malloc, *released = freed;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(rc, PAM_CONV_ERR);
        EXPECT_EQ(resp, nullptr);
        EXPECT_EQ(released, array) << "the response array is given back";
    }
}

} // namespace
