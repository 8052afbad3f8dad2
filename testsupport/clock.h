// The tests' clock: the monotonic time, the one way of waiting for a
// condition, and libfaketime, which shows a program another wall clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tsup
{

// Seconds on the monotonic clock, for measuring how long something took.
double now();

// Polls `ready` every few milliseconds until it holds or `seconds` have
// passed; whether it held.
bool eventually(const std::function<bool()> &ready, double seconds = 15);

// libfaketime for the programs of this build: the LD_PRELOAD entry, in
// which the dynamic loader reads $LIB as the library directory of each
// process's own word size (in the 32-bit build behind the tests' own
// library that hands it the 64-bit time calls), and whether the library of
// this build's word size is installed (a test fails, naming it, when not).
const char *faketime_preload();
bool faketime_installed();

// The environment entries ("NAME=value", for Command::set_env) that show a
// program of this build the wall clock `when`, in FAKETIME's own syntax
// ("@2024-06-01 12:34:56" starts there and runs on, "+2d" is two days
// ahead).  The monotonic clock stays true, so that timeouts still hold;
// a sanitizer run-time, which wants to be first among the loaded
// libraries, is told that libfaketime comes before it.  `first`, when
// given, is preloaded before libfaketime: a test's own wrapper of a call
// that libfaketime wraps too is then the one the program reaches.
std::vector<std::string> faketime_env(const std::string &when, const std::string &first = "");

// The same, with the wall clock read from `clock_file` at every call of
// the program's, so that a test can move it while the program runs.
std::vector<std::string> faketime_file_env(const std::string &clock_file,
                                           const std::string &first = "");

} // namespace tsup
