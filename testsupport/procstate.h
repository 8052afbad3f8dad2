// What /proc shows of a process now: its children, its state letter,
// whether it has taken a signal, where in the kernel it sleeps.  Tests
// use these to wait for a program to reach a point instead of sleeping.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tsup
{

// The process ids whose parent is `pid`, as /proc shows them now.
std::vector<pid_t> children_of(pid_t pid);

// The state letter /proc shows for `pid` ('R', 'S', 'D', 'Z', ...), or 0
// when there is no such process.
char process_state(pid_t pid);

// Whether the process has ended: gone, or a zombie not yet collected.
bool process_ended(pid_t pid);

// Whether a signal sent to the process has been taken: no longer pending,
// and the process asleep again (or ended).  Sending wakes a sleeping
// process before kill() returns, so a sleeping process with nothing
// pending has been through the signal: ignored it, or handled it.
bool signal_taken(pid_t pid, int sig);

// The kernel function the process sleeps in, as /proc/PID/wchan names it
// ("" while it runs, or when there is no such process).
std::string wait_channel(pid_t pid);

} // namespace tsup
