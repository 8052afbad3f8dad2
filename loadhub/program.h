// What the collector's three programs share: how each prints its usage,
// fails and ends, and the standard descriptors held before any file is
// opened.  Each program names itself once; loadhub gives no name, so that
// its messages stand as they always have, without a prefix.
#pragma once

struct program_frame {
    const char *name;    // the prefix of messages ("loadsend: "), or NULL for none
    void (*usage)(void); // prints the usage text where the program prints it
};

// Records the frame and holds the standard descriptors: one that is
// closed is taken by /dev/null, read-only, so that no file opened later
// becomes standard output (what is printed would land in it); writes to
// it fail and are reported.  The first call of main.
void program_begin(const program_frame *frame);

// A command-line error: the message (a format with at most one %s, or
// NULL for none) on standard error, the usage text, status 1.
[[noreturn]] void usage_error(const char *format, const char *arg);

// A failure: "name: what: detail" on standard error, status 1.
[[noreturn]] void fail(const char *what, const char *detail);

// A failure in the program's own words: the message as it stands, status 1.
[[noreturn]] void fail_with(const char *message);

// A failed system call: perror behind the prefix, status 1.
[[noreturn]] void system_error(const char *prefix);

// Writes out and closes standard output: `status`, or 1 when what was
// printed could not be written, said under `what` (NULL: "standard
// output").  A report that did not reach its reader is never a success.
int close_output(int status, const char *what);

// Ends the process with close_output's status.
[[noreturn]] void exit_with_output(int status, const char *what);

// The same for a forked child, without the exit handlers it shares with
// its parent: they are the parent's to run.  A preloaded library's
// handler, run here, would remove what the parent still uses (libfaketime's
// shared clock, which the parent's later children open).
[[noreturn]] void child_exit_with_output(int status);

// Prints text (the usage or the version) on standard output and ends with
// status 0, or 1 when it could not be written.
[[noreturn]] void print_and_exit(const char *text);

// After printing information (a banner, an echo) that is not a result: a
// failure to write it is a warning, given once, and the program goes on.
// Called right after the write, while errno still tells why.
void warn_if_output_failed(void);
