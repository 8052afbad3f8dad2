// The installer helpers run as shipped, against stand-ins for /sbin/ldconfig,
// /usr/sbin/jailsync and /sbin/nssrepair.sh.  Each case runs in a private
// mount namespace in which a temporary directory of stand-ins is mounted over
// the system directories, so the host's real tools are never touched.
#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::string standin = std::string(SYSKIT_TEST_DIR) + "/installer_standin";

// What the stand-ins were told: one entry per call, "name [argv0] [argv1]...".
struct Outcome {
    tsup::Result result;
    std::vector<std::string> calls;
    // Reads the file when asked, from the directory the Tools object holds, so call it while that
    // object still exists. A tool that left no file gives an empty string, on which the callers'
    // searches fail.
    std::string env_of(const std::string &tool) const
    {
        return tsup::exists(dir + "/" + tool + ".env") ? tsup::read_file(dir + "/" + tool + ".env")
                                                       : "";
    }
    std::string dir;
};

class Tools
{
  public:
    // status per tool: a number, "kill", or "missing" for no such file.
    Tools(const std::string &ldconfig, const std::string &jailsync, const std::string &nssrepair)
    {
        add("ldconfig", ldconfig);
        add("jailsync", jailsync);
        add("nssrepair.sh", nssrepair);
    }

    Outcome run(const std::string &prog, const std::vector<std::string> &args,
                const std::vector<std::string> &set_env = {},
                const std::vector<std::string> &unset_env = {})
    {
        tsup::Command cmd;
        cmd.argv = {tsup::bin(prog)};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.set_env = set_env;
        cmd.set_env.push_back("INSTALLER_TEST_MARK=inherited");
        // Cleared so that the variables the helpers decide by can't leak in from the environment
        // of the test run itself, for instance when it is started from a package script.
        cmd.unset_env = {"RPM_INSTALL_NAME", "RPM_INSTALL_ARG1", "DURING_INSTALL"};
        cmd.unset_env.insert(cmd.unset_env.end(), unset_env.begin(), unset_env.end());
        // A variable the case sets must not be on the unset list too. The "=" in the comparison
        // makes the whole name match, and an empty value such as "DURING_INSTALL=" still counts as
        // set.
        std::erase_if(cmd.unset_env, [&](const std::string &name) {
            for (const auto &kv : set_env)
                if (kv.compare(0, name.size() + 1, name + "=") == 0)
                    return true;
            return false;
        });
        const std::string over = dir_.path();
        // The mounts hide what the system directories held, so the program under test must lie
        // outside them.
        cmd.before_exec = [over] { mount_over_system_tools(over); };
        Outcome o;
        o.result = tsup::run(cmd);
        o.dir = over;
        o.calls = tsup::split_lines(tsup::read_file_or_empty(dir_ / "calls.log"));
        return o;
    }

  private:
    void add(const std::string &name, const std::string &status)
    {
        // Creating nothing is enough: the mounted directory hides the host's tool of that name
        // too, so the helper's execv fails.
        if (status == "missing")
            return;
        // The same program serves under all three names; the status file beside each copy holds
        // the result wanted from it.
        tsup::write_file(dir_ / name, tsup::read_file(standin), 0755);
        tsup::write_file(dir_ / (name + ".status"), status);
    }

    // Runs in the child: a private mount namespace with the stand-ins where
    // the system keeps its tools.  A fresh descriptor 9 shows whether open
    // files reach the started tools.
    static void mount_over_system_tools(const std::string &over)
    {
        // Runs between fork and exec, so it leaves with _exit, which skips the exit handlers and
        // stdio buffers copied from the test process. The message and status 125 then show up as
        // mismatches in the case.
        auto fail = [](const char *what) {
            perror(what);
            _exit(125);
        };
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare");
        // A new namespace keeps the propagation type of the mounts it copies. Where / is shared,
        // as is usual under systemd, the bind mounts below would spread to the host without this
        // step, so it must come before them.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("mount private");
        if (mount(over.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0)
            fail("bind /usr/sbin");
        struct stat st;
        // lstat sees the link itself. Where /sbin is a link to /usr/sbin, the mount above already
        // covers it; a real directory needs its own.
        if (lstat("/sbin", &st) == 0 && !S_ISLNK(st.st_mode) &&
            mount(over.c_str(), "/sbin", nullptr, MS_BIND, nullptr) != 0)
            fail("bind /sbin");
        int fd = open("/dev/null", O_RDONLY);
        // dup2 gives the copy no close-on-exec flag, so descriptor 9 stays open across the
        // helper's exec and that of the tools it starts.
        if (fd < 0 || dup2(fd, 9) != 9)
            fail("descriptor 9");
    }

    tsup::TempDir dir_;
};

// Whether the test can make its private mount namespace, which needs root;
// in CI, where the tests must run, a missing root is also a failure.  The
// test itself skips: a skip inside a helper would end only the helper.
bool have_root()
{
    if (geteuid() == 0)
        return true;
    if (getenv("CI"))
        ADD_FAILURE() << "the installer tests need root for their mount namespace";
    return false;
}

const char needs_root[] = "needs root for a private mount namespace";

const std::string ldconfig_call = "ldconfig [ldconfig]";
const std::string jailsync_call = "jailsync [jailsync] [lib]";
// The file name and argv[0] differ here: nssrepair-run starts nssrepair.sh under the name
// "nssrepair".
const std::string nssrepair_call = "nssrepair.sh [nssrepair]";

struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *ldconfig, *jailsync, *nssrepair; // stand-in statuses
    int status;
    std::vector<std::string> calls;
};

void run_cases(const std::string &prog, const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        Tools tools(c.ldconfig, c.jailsync, c.nssrepair);
        Outcome o = tools.run(prog, c.args, c.env);
        EXPECT_TRUE(o.result.exited) << c.what;
        EXPECT_EQ(o.result.status, c.status) << c.what << "\n" << o.result.err;
        EXPECT_EQ(o.calls, c.calls) << c.what;
        EXPECT_EQ(o.result.out, "") << c.what;
        // The helpers are expected to be silent even when a tool fails or is missing. This also
        // catches messages from a failed mount setup.
        EXPECT_EQ(o.result.err, "") << c.what;
    }
}

} // namespace

TEST(libcache_refresh, runs_ldconfig_then_jailsync_only_inside_package_scripts)
{
    if (!have_root())
        GTEST_SKIP() << needs_root;
    const std::vector<std::string> name = {"RPM_INSTALL_NAME=pkg"};
    const std::vector<std::string> both = {ldconfig_call, jailsync_call};
    // The two variables count by presence, so an empty value is enough. A killed ldconfig gives 1
    // because run_child() maps a death by signal to that, and a missing one gives 1 from the
    // child's _exit(1); either way jailsync is not started. Whatever happens to jailsync, the
    // status stays 0.
    run_cases("libcache-refresh",
              {
                  {"outside a package script", {}, {}, "0", "0", "0", 0, {}},
                  {"empty package name counts", {}, {"RPM_INSTALL_NAME="}, "0", "0", "0", 0, both},
                  {"arguments are ignored", {"x", "y"}, name, "0", "0", "0", 0, both},
                  {"during system installation",
                   {},
                   {"RPM_INSTALL_NAME=pkg", "DURING_INSTALL="},
                   "0",
                   "0",
                   "0",
                   0,
                   {}},
                  {"ldconfig fails", {}, name, "2", "0", "0", 2, {ldconfig_call}},
                  {"jailsync fails", {}, name, "0", "3", "0", 0, both},
                  {"jailsync killed", {}, name, "0", "kill", "0", 0, both},
                  {"jailsync missing", {}, name, "0", "missing", "0", 0, {ldconfig_call}},
                  {"ldconfig killed", {}, name, "kill", "0", "0", 1, {ldconfig_call}},
                  {"ldconfig missing", {}, name, "missing", "0", "0", 1, {}},
              });
}

TEST(libcache_refresh, tools_inherit_environment_and_open_files)
{
    if (!have_root())
        GTEST_SKIP() << needs_root;
    Tools tools("0", "0", "0");
    Outcome o = tools.run("libcache-refresh", {}, {"RPM_INSTALL_NAME=pkg"});
    // Stops the test here on failure, since the files read below would tell nothing more.
    ASSERT_EQ(o.result.status, 0);
    for (const char *tool : {"ldconfig", "jailsync"}) {
        std::string env = o.env_of(tool);
        // The newline in the search text pins the end of the value, so "pkg2" would not pass for
        // "pkg".
        EXPECT_NE(env.find("RPM_INSTALL_NAME=pkg\n"), std::string::npos) << tool;
        EXPECT_NE(env.find("INSTALLER_TEST_MARK=inherited\n"), std::string::npos) << tool;
        EXPECT_NE(env.find("fd9=open\n"), std::string::npos) << tool;
    }
}

TEST(erase_ldconfig, runs_ldconfig_only_for_the_last_copy)
{
    if (!have_root())
        GTEST_SKIP() << needs_root;
    const std::vector<std::string> ran = {ldconfig_call};
    // Only the exact text "0" or the lack of any value triggers ldconfig; "00" and empty strings
    // count as copies that remain. The argument is looked at first, so "1" wins over a variable of
    // 0. With ldconfig missing, execv returns and the helper ends with 1.
    run_cases(
        "erase-ldconfig",
        {
            {"argument 0", {"0"}, {}, "0", "0", "0", 0, ran},
            {"ldconfig's status is passed on", {"0"}, {}, "7", "0", "0", 7, ran},
            {"further arguments ignored", {"0", "1"}, {}, "0", "0", "0", 0, ran},
            {"argument 1", {"1"}, {}, "0", "0", "0", 0, {}},
            {"argument 00", {"00"}, {}, "0", "0", "0", 0, {}},
            {"empty argument", {""}, {}, "0", "0", "0", 0, {}},
            {"argument wins over variable", {"1"}, {"RPM_INSTALL_ARG1=0"}, "0", "0", "0", 0, {}},
            {"no value at all", {}, {}, "0", "0", "0", 0, ran},
            {"variable 0", {}, {"RPM_INSTALL_ARG1=0"}, "0", "0", "0", 0, ran},
            {"variable 2", {}, {"RPM_INSTALL_ARG1=2"}, "0", "0", "0", 0, {}},
            {"empty variable", {}, {"RPM_INSTALL_ARG1="}, "0", "0", "0", 0, {}},
            {"ldconfig missing", {"0"}, {}, "missing", "0", "0", 1, {}},
        });
}

TEST(nssrepair_run, replaces_itself_with_the_repair_script)
{
    if (!have_root())
        GTEST_SKIP() << needs_root;
    // Status 4 comes back unchanged because the script replaces the helper. If the script is
    // missing, execv returns and the helper reports 0.
    run_cases("nssrepair-run",
              {
                  {"plain", {}, {}, "0", "0", "0", 0, {nssrepair_call}},
                  {"own arguments are dropped", {"a", "b"}, {}, "0", "0", "4", 4, {nssrepair_call}},
                  {"script missing", {}, {}, "0", "0", "missing", 0, {}},
              });
    // A separate run, because run_cases() does not hand back the Outcome that env_of() needs.
    Tools tools("0", "0", "0");
    Outcome o = tools.run("nssrepair-run", {}, {});
    std::string env = o.env_of("nssrepair.sh");
    EXPECT_NE(env.find("INSTALLER_TEST_MARK=inherited\n"), std::string::npos);
    EXPECT_NE(env.find("fd9=open\n"), std::string::npos);
}

// An id that could not be written is no answer: status 1 and the reason.
TEST(user_uid, unwritable_output_is_an_error)
{
    tsup::Command cmd;
    cmd.argv = {tsup::bin("user-uid"), "root"};
    tsup::expect_unwritable_stdout(cmd, 1, "user-uid: ");
}

TEST(user_uid, prints_the_numeric_id)
{
    // The ids come from the host's user database, so it must have nobody as 65534. An unknown or
    // empty name fails with status 1 and no message; a wrong number of arguments prints the usage
    // line.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"root"}, 0, "0\n", ""},
        {{"nobody"}, 0, "65534\n", ""},
        {{"no-such-user-here"}, 1, "", ""},
        {{""}, 1, "", ""},
        {{}, 1, "", "Usage: user-uid <username>\n"},
        {{"root", "root"}, 1, "", "Usage: user-uid <username>\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tsup::bin("user-uid")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = tsup::run(argv);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }

    tsup::Command cmd;
    // Started under another argv[0] to show that the usage line takes its name from there and not
    // from the file.
    cmd.exec_path = tsup::bin("user-uid");
    cmd.argv = {"uid-of"};
    EXPECT_EQ(tsup::run(cmd).err, "Usage: uid-of <username>\n");
}
