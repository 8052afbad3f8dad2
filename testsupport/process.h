// Runs a program as a real child process and collects what it did:
// exit status or signal, standard output and standard error; or starts one
// in the background while the test goes on.  Waiting (clock.h) comes with
// it, since every wait on a program is given in seconds; what /proc shows
// of a process is in procstate.h.
#pragma once

#include "clock.h"

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tsup
{

struct Command {
    std::vector<std::string> argv;      // argv[0] is the path to run
    std::string exec_path;              // run this file instead of argv[0], if set
    std::vector<std::string> set_env;   // "NAME=value" entries added or replaced
    std::vector<std::string> unset_env; // names removed from the environment
    std::string input;                  // written to standard input, then closed
    std::string cwd;                    // working directory, if set
    int timeout_seconds = 60;           // SIGKILL after this long
    std::function<void()> before_exec;  // runs in the child just before exec
    int pass_fd = -1;                   // handed on to the program as descriptor 3
};

struct Result {
    bool exited = false; // ended through exit()
    int status = -1;     // exit status when exited
    int signal = 0;      // terminating signal otherwise
    bool timed_out = false;
    std::string out;
    std::string err;
};

Result run(const Command &cmd);

// Convenience form: run argv with the current environment.
Result run(const std::vector<std::string> &argv, const std::string &input = "");

// Runs argv, failing the test unless it ends with status 0: its standard
// output, line by line.
std::vector<std::string> output_lines(const std::vector<std::string> &argv);

// Path of a shipped program in the build tree.
std::string bin(const std::string &name);

// The command run as the unprivileged user nobody instead of root.  The
// program runs from a copy in a directory every user can reach, under its
// own argv[0], and with copies of the build's shared libraries: the build
// tree may lie where only root may enter, and an emulator that runs i386
// programs opens the program as the user it runs for.
Command as_nobody(Command cmd);
Command as_nobody(const std::vector<std::string> &argv);
// The command run by an ordinary user: as nobody when the tests run as
// root, else as the user they run as, who is one already (a distribution's
// builder).
Command as_ordinary_user(const Command &cmd);
Command as_ordinary_user(const std::vector<std::string> &argv);

// The user and group id of nobody.
constexpr uid_t nobody_id = 65534;
// Makes the calling process (a forked child, a Background body) the user
// nobody with no supplementary groups; ends it with status 126 when that
// cannot be done.
void become_nobody();

// Actions for Command::before_exec: standard output on /dev/full, where
// every write fails with ENOSPC, or closed, where writes fail with EBADF.
void stdout_to_full();
void stdout_closed();

// Runs `cmd` twice, with standard output on /dev/full and then closed, and
// expects each run to end with `status` and `err(reason)` on standard
// error, reason being "No space left on device" or "Bad file descriptor".
// The command's own before_exec, if any, runs first.
void expect_unwritable_stdout(const Command &cmd, int status,
                              const std::function<std::string(const std::string &reason)> &err);
// The usual message: `prefix` "standard output: " reason, one line.
void expect_unwritable_stdout(const Command &cmd, int status, const std::string &prefix);

// A program started in the background.  Its standard input is /dev/null;
// its standard output and error go to the files "stdout" and "stderr" in
// `output_dir`, or to /dev/null when no directory is given.  A program still
// running when the object goes is killed with SIGKILL and waited for.
//
// Instead of a program it can run a Body: a function, in a forked copy of
// the test program, for work that needs the test's own code (a library
// call under a lock).  The body is handed a function to call once it is
// ready (the lock is taken); ready() waits for that.  The copy ends with
// status 0 when the body returns, 1 when it throws; it never returns into
// the test, and the test's assertions made in it are not seen.
class Background
{
  public:
    using Body = std::function<void(const std::function<void()> &ready)>;

    Background() = default;
    explicit Background(const Command &cmd, const std::string &output_dir = "")
    {
        start(cmd, output_dir);
    }
    explicit Background(const Body &body, const std::string &output_dir = "")
    {
        start(body, output_dir);
    }
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    void start(const Command &cmd, const std::string &output_dir = "");
    void start(const Body &body, const std::string &output_dir = "");
    // Whether a body has said it is ready within `seconds`: false when it
    // ended before, or the time passed.
    bool ready(double seconds = 20);
    pid_t pid() const
    {
        return pid_;
    }
    // Whether the program has ended; it is left to be waited for.
    bool ended() const;
    // Waits for the end, killing the program (and failing the test) after
    // `seconds`: the exit status, or 128 plus the terminating signal.
    int wait(double seconds = 20);
    // Sends `sig`, then waits as wait() does.
    int stop(int sig, double seconds = 20);
    // What the program has written so far ("" without an output directory).
    std::string out() const;
    std::string err() const;

  private:
    // Forks with the standard streams set up; in the child, run(in, out, err)
    // must not return.
    void fork_with(const std::string &output_dir, const std::function<void(int, int, int)> &run);
    pid_t pid_ = -1;
    int ready_fd_ = -1; // the test's end of a body's readiness pipe
    std::string argv0_;
    std::string output_dir_;
};

} // namespace tsup

#ifdef SYSKIT_BIN_DIR
inline std::string tsup::bin(const std::string &name)
{
    return std::string(SYSKIT_BIN_DIR) + "/" + name;
}
#endif
