// Runs a program as a real child process and collects what it did:
// exit status or signal, standard output and standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tsup {

struct Command {
    std::vector<std::string> argv;          // argv[0] is the path to run
    std::string exec_path;                  // run this file instead of argv[0], if set
    std::vector<std::string> set_env;       // "NAME=value" entries added or replaced
    std::vector<std::string> unset_env;     // names removed from the environment
    bool clear_env = false;                 // start from an empty environment
    std::string input;                      // written to standard input, then closed
    std::string cwd;                        // working directory, if set
    int timeout_seconds = 60;               // SIGKILL after this long
    std::function<void()> before_exec;      // runs in the child just before exec
};

struct Result {
    bool exited = false;    // ended through exit()
    int status = -1;        // exit status when exited
    int signal = 0;         // terminating signal otherwise
    bool timed_out = false;
    std::string out;
    std::string err;
};

Result run(const Command &cmd);

// Convenience form: run argv with the current environment.
Result run(const std::vector<std::string> &argv, const std::string &input = "");

// Path of a shipped program in the build tree.
std::string bin(const std::string &name);

// Command prefix that drops root for an unprivileged user (nobody).
std::vector<std::string> as_nobody(std::vector<std::string> argv);

// Actions for Command::before_exec: standard output on /dev/full, where
// every write fails with ENOSPC, or closed, where writes fail with EBADF.
void stdout_to_full();
void stdout_closed();

// Polls `ready` every few milliseconds until it holds or `seconds` have
// passed; whether it held.
bool wait_until(const std::function<bool()> &ready, double seconds);

// The process ids whose parent is `pid`, as /proc shows them now.
std::vector<pid_t> children_of(pid_t pid);

} // namespace tsup

#ifdef SYSKIT_BIN_DIR
inline std::string tsup::bin(const std::string &name)
{
    return std::string(SYSKIT_BIN_DIR) + "/" + name;
}
#endif
