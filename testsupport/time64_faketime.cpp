// Test-only preload for the 32-bit build: libfaketime wraps the classic
// 32-bit time calls, but a program built with _TIME_BITS=64 on i386 calls
// their 64-bit forms, which it passes by.  Preloaded before libfaketime, the
// 64-bit forms defined here call the classic ones, so that libfaketime's
// clock reaches such a program.  Built without _TIME_BITS=64 itself; good
// for the dates the tests use, which lie before 2038.
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

// glibc's 64-bit time records on i386.
struct time64_spec {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct time64_val {
    int64_t tv_sec;
    int64_t tv_usec;
};
static_assert(sizeof(time_t) == 4, "for a 32-bit build without _TIME_BITS=64");

extern "C" {

int64_t __time64(int64_t *out)
{
    time_t now = time(nullptr);
    if (out)
        *out = now;
    return now;
}

int __clock_gettime64(clockid_t clock, time64_spec *out)
{
    timespec now;
    int r = clock_gettime(clock, &now);
    if (r == 0)
        *out = {now.tv_sec, static_cast<int32_t>(now.tv_nsec), 0};
    return r;
}

int __gettimeofday64(time64_val *out, void *zone)
{
    timeval now;
    int r = gettimeofday(&now, static_cast<struct timezone *>(zone));
    if (r == 0 && out)
        *out = {now.tv_sec, now.tv_usec};
    return r;
}
}
