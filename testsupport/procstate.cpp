// What /proc shows of a process, read afresh at every call.
#include "procstate.h"
#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace tsup
{

// /proc/PID/`name`, or "" when there is no such process.
static std::string proc_file(pid_t pid, const char *name)
{
    return read_file_or_empty("/proc/" + std::to_string(pid) + "/" + name);
}

char process_state(pid_t pid)
{
    std::string stat = proc_file(pid, "stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool process_ended(pid_t pid)
{
    char state = process_state(pid);
    return state == 0 || state == 'Z';
}

bool signal_taken(pid_t pid, int sig)
{
    // A zombie's pending sets still show the signal that ended it.
    if (process_ended(pid))
        return true;
    std::string status = proc_file(pid, "status");
    unsigned long long bit = 1ULL << (sig - 1);
    for (const char *set : {"SigPnd:", "ShdPnd:"}) {
        size_t at = status.find(set);
        if (at != std::string::npos &&
            strtoull(status.c_str() + at + strlen(set), nullptr, 16) & bit)
            return false;
    }
    return process_state(pid) != 'R';
}

std::string wait_channel(pid_t pid)
{
    std::string channel = proc_file(pid, "wchan");
    return channel == "0" ? "" : channel;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (!proc)
        return children;
    while (struct dirent *e = readdir(proc)) {
        char path[300], stat[512];
        snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = '\0';
        // The command name in parentheses may hold blanks: the parent id is
        // the second field after its closing parenthesis.
        const char *close = strrchr(stat, ')');
        int ppid;
        if (close && sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == pid)
            children.push_back(atoi(e->d_name));
    }
    closedir(proc);
    return children;
}

} // namespace tsup
