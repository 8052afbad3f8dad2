// The collector's program frame: see program.h.
#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// NULL until program_begin runs: say_failure allows for that, while usage_error calls through it
// unchecked.
static const program_frame *frame;

void program_begin(const program_frame *f)
{
    frame = f;
    // open returns the lowest free descriptor, so going upwards makes it equal fd: with 0 open and
    // 1 closed, it returns 1. Any other result ends the program.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != fd)
            exit(1);
}

void usage_error(const char *format, const char *arg)
{
    if (format)
        fprintf(stderr, format, arg);
    frame->usage();
    exit(1);
}

// "name: what: detail", or "what: detail" for a program without a name.
static void say_failure(const char *what, const char *detail)
{
    if (frame && frame->name)
        fprintf(stderr, "%s: %s: %s\n", frame->name, what, detail);
    else
        fprintf(stderr, "%s: %s\n", what, detail);
}

void fail(const char *what, const char *detail)
{
    say_failure(what, detail);
    exit(1);
}

void fail_with(const char *message)
{
    fputs(message, stderr);
    exit(1);
}

void system_error(const char *prefix)
{
    perror(prefix);
    exit(1);
}

int close_output(int status, const char *what)
{
    // ferror catches a write that failed earlier, which a flush of an emptied buffer would not
    // report.
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        say_failure(what ? what : "standard output", strerror(errno));
        status = 1;
    }
    return status;
}

void exit_with_output(int status, const char *what)
{
    exit(close_output(status, what));
}

void child_exit_with_output(int status)
{
    // _exit flushes no stdio buffers, so close_output has to write them out first.
    _exit(close_output(status, NULL));
}

void print_and_exit(const char *text)
{
    fputs(text, stdout);
    exit_with_output(0, NULL);
}

void warn_if_output_failed(void)
{
    static int warned;
    if (!ferror(stdout))
        return;
    if (!warned)
        fprintf(stderr, "warning: standard output: %s\n", strerror(errno));
    warned = 1;
    // Left set, the error flag would make close_output turn the final status into 1.
    clearerr(stdout);
}
