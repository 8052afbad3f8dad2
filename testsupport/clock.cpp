// The tests' clock and their one wait loop, and the environment that
// runs a program under libfaketime.
#include "clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

namespace tsup
{

// Counts waits on the monotonic clock, so a step of the wall clock neither shortens nor stretches
// them. eventually() builds its deadline from now() and sleeps 5 ms between looks. Both
// environment builders pass one entry saying where the false time comes from to preloaded(), which
// puts LD_PRELOAD in front and the shared settings behind.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool eventually(const std::function<bool()> &ready, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        if (ready())
            return true;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // One last look after the deadline: a condition that came true during the final pause still
    // counts, and with zero seconds it is tested once.
    return ready();
}

const char *faketime_preload()
{
    if (sizeof(void *) == 8)
        return "/usr/$LIB/faketime/libfaketime.so.1";
    return SYSKIT_TEST_DIR "/$LIB/libsyskit_time64_faketime.so /usr/$LIB/faketime/libfaketime.so.1";
}

bool faketime_installed()
{
    const char *lib = sizeof(void *) == 8 ? "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
                                          : "/usr/lib/i386-linux-gnu/faketime/libfaketime.so.1";
    bool there = access(lib, R_OK) == 0;
    EXPECT_TRUE(there) << lib << " is not installed";
    return there;
}

namespace
{

std::vector<std::string> preloaded(const std::string &first, std::vector<std::string> clock)
{
    // The loader searches the list in order, so `first` wins for a function that both libraries
    // define.
    std::string libraries = first.empty() ? faketime_preload() : first + " " + faketime_preload();
    clock.insert(clock.begin(), "LD_PRELOAD=" + libraries);
    clock.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    clock.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return clock;
}

} // namespace

std::vector<std::string> faketime_env(const std::string &when, const std::string &first)
{
    return preloaded(first, {"FAKETIME=" + when});
}

std::vector<std::string> faketime_file_env(const std::string &clock_file, const std::string &first)
{
    return preloaded(first, {"FAKETIME_TIMESTAMP_FILE=" + clock_file, "FAKETIME_NO_CACHE=1"});
}

} // namespace tsup
