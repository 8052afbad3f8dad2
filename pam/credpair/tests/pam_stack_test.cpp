// pam_credpair_conv as an application's conversation in a real PAM stack:
// the test application authenticates through a service file naming the
// test module, which asks with a binary prompt and checks the reply.  In the
// native build every run goes under valgrind, which fails it for any memory
// error or definite leak once pam_end has freed what it was handed; the
// sanitizer build checks the same through AddressSanitizer.
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <security/pam_appl.h>

#include <iterator>
#include <string>
#include <vector>

namespace
{

const std::string app = SYSKIT_TEST_DIR "/credpair_pam_app";
const std::string module = SYSKIT_TEST_DIR "/pam_credpair_testmod.so";
constexpr int valgrind_failed = 99;

std::vector<std::string> under_checker(std::vector<std::string> argv)
{
#ifdef __SANITIZE_ADDRESS__
    return argv;
#else
    std::vector<std::string> v = {"valgrind", "-q", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite",
                                  "--error-exitcode=" + std::to_string(valgrind_failed)};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
#endif
}

struct Case {
    const char *what;
    const char *module_args; // what the module expects and how it asks
    const char *user;        // the application's credentials
    const char *password;
    int rc; // pam_authenticate's result
};

const Case cases[] = {
    {"right user and password, prompt names the user", "user=alice password=s3cret flag=3", "alice",
     "s3cret", PAM_SUCCESS},
    {"right user and password, no name asked", "user=alice password=s3cret flag=0", "alice",
     "s3cret", PAM_SUCCESS},
    {"empty password", "user=alice password= flag=3", "alice", "", PAM_SUCCESS},
    {"wrong password", "user=alice password=s3cret flag=3", "alice", "s3cre", PAM_AUTH_ERR},
    {"longer password", "user=alice password=s3cret flag=0", "alice", "s3crets", PAM_AUTH_ERR},
    {"wrong user, no name asked", "user=alice password=s3cret flag=0", "bob", "s3cret",
     PAM_AUTH_ERR},
    {"prompt names another user", "user=alice password=s3cret flag=3", "bob", "s3cret",
     PAM_USER_UNKNOWN},
    {"text prompt refused", "user=alice password=s3cret style=text", "alice", "s3cret",
     PAM_CONV_ERR},
};

// All cases run in one process, each on a PAM handle and service file of its
// own, so that the checker starts once.
TEST(credpair_pam_stack, authenticates_only_the_right_user_and_password)
{
    tsup::TempDir conf;
    std::vector<std::string> argv = {app, conf.path()};
    std::string expected;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string service = "case" + std::to_string(i);
        tsup::write_file(conf / service, "auth required " + module + " " + c.module_args + "\n");
        argv.insert(argv.end(), {service, c.user, c.password});
        expected += service + " " + std::to_string(c.rc) + "\n";
    }
    tsup::Command cmd;
    cmd.argv = under_checker(argv);
    tsup::Result r = tsup::run(cmd);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(r.out, expected) << "cases in order: " << [] {
        std::string names;
        for (const Case &c : cases)
            names += std::string("\n  ") + c.what;
        return names;
    }();
}

} // namespace
