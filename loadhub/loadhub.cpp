// loadhub: the system load collector daemon.
//
// Receives load reports from other machines as UDP datagrams of the form
// "name yyyy-mm-dd hh:mm:ss load checksum", where the checksum is the sum of
// the bytes between the first and the last blank, each taken as a signed
// 8-bit number.  Every report that carries a correct checksum and today's
// date is appended, without its checksum, as one line to the log file.
// The first report of a new day moves the log aside, starts a fresh one and
// forks a child that prints the finished day's report; the old log is
// erased once that child has ended.  With -a it only prints today's report.
//
// The process stays in the foreground, single-threaded, and is driven by
// arriving datagrams alone: no timers; a new day is noticed only when a
// datagram carries it.
//
// The log holds whole lines only.  Lines gather in a buffer that is written
// out in whole lines, in large writes while datagrams keep coming, and
// whenever the daemon has taken every queued datagram and is about to wait:
// nothing accepted waits in memory while the daemon is idle, so a kill or a
// crash loses nothing that was logged.  A write that fails for want of
// room (a full disk) is cut back to the last whole line; the daemon drops
// and counts reports until a write succeeds again.  On opening, a last
// line without its newline, left by a crash in the middle of a write, is
// cut off.
//
// No day is erased unreported: the old log is erased only after its report
// has been printed, the move never replaces it, and one found at start (a
// kill or a power loss after the move) is reported then, as is one that
// turns up later, before the next move.  An old log path that names the
// log itself is the log.  A report that
// fails leaves the old log under a dated name of its own; a log that could
// not be moved keeps its days, and the report after the next move covers
// every day the file holds.
//
// A stop signal writes out the log at once and lets a running report end
// before the daemon exits; the termination message never holds it up.
//
// Standard output carries the reports, which are results, and the banner,
// the -d echo and the termination message, which are information: a
// failure to print information is a warning, and the daemon goes on.
#include "datagram.h"
#include "getdate.h"
#include "report.h"
#include "senders.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    COMMAND_SIZE = 512, // move and erase command texts
    COMMAND_ARGS = 6,   // the longest command: mv -f -T -- log old_log
    RECV_SIZE = 512,    // receive buffer: at most 511 bytes and a NUL
    RECV_MAX = RECV_SIZE - 1,
    PORT_MASK = 0xffff,
    RECV_BUFFER = 4 << 20, // socket receive buffer asked for, in bytes
    RECV_BATCH = 64,       // datagrams taken from the socket at once
    LOG_BUFFER = 64 << 10, // log lines gathered for one write
    TAIL_CHUNK = 4096,     // bytes read at a time when looking for the last line end
    KEPT_SIZE = COMMAND_SIZE + DATE_SIZE + 16, // "old_log.yyyy-mm-dd.N"
    KEEP_TRIES = 1000,                         // dated names tried for a kept log
};

static const char DEFAULT_PORT[] = "6271";
static const char DEFAULT_LOG[] = "log";
static const char DEFAULT_OLD_LOG[] = "log.old";
static const char MV_PATH[] = "/bin/mv";
static const char RM_PATH[] = "/bin/rm";

// Option letters.
enum {
    OPT_HELP = 'h',
    OPT_PORT = 'p',
    OPT_LOG = 'l',
    OPT_OLD_LOG = 'o',
    OPT_AVERAGES = 'a',
    OPT_DEBUG = 'd',
    OPT_NUMBER = 'n',
    OPT_SENDERS = 'A',
};

struct settings {
    const char *port;
    const char *log;
    const char *old_log;
    int averages_only;
    int debug;
    int limited;      // -n given
    long long number; // datagrams to receive with -n
};

// A command run without the shell: its text for messages and its arguments.
struct command {
    char text[COMMAND_SIZE];
    const char *argv[COMMAND_ARGS + 1]; // and the closing NULL
};

// The log file: its descriptor and the whole lines not yet written.  While
// the disk is full the lines that cannot be written are dropped and
// counted; the state outlasts a rotation's reopening.
struct log_stream {
    int fd;
    const char *path;
    size_t used;
    int paused;        // the last write failed for want of room
    long long dropped; // lines dropped since then
    char data[LOG_BUFFER];
};

static log_stream log_buffer;
log_stream *fp_log; // NULL while a rotation has the log closed

static const char *program;
static command move_cmd, erase_cmd;
static pid_t report_child;          // 0: none running
static char report_date[DATE_SIZE]; // the day the running report is of
static int recv_socket = -1;
static sigset_t run_mask; // the signal mask the daemon started with
static volatile sig_atomic_t terminate_signal;
static sender_list allowed_senders; // -A: empty, every sender is taken
static const settings *config;      // for the stop on a signal

// Signals that stop the daemon as SIGTERM does, with the log written out:
// by their default action they would end it with lines still in memory.
// One that is ignored at start (SIGHUP under nohup, SIGINT in a background
// job) stays ignored.
static const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
// Signals ignored while the daemon runs: a write to a pipe whose reader has
// gone, or past the file-size limit, fails with EPIPE or EFBIG instead of
// killing the daemon, and is handled like any failed write.
static const int IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ};
enum {
    STOP_COUNT = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0],
    IGNORED_COUNT = sizeof IGNORED_SIGNALS / sizeof IGNORED_SIGNALS[0],
};
static sigset_t stop_set;  // the stop signals that have the handler
static sigset_t block_set; // those and SIGCHLD: blocked but in the waits
static struct sigaction start_actions[STOP_COUNT + IGNORED_COUNT]; // as found at start

// The usage text.  -A is left out of it on purpose: the text is the one
// scripts and documentation have always shown; the manual page describes -A.
static void print_help(void)
{
    printf("\nUsage for %s:\n\n%s  [ -%c | [-%c <port_number>] [-%c <log_file>]\n\t[-%c "
           "<old_log_file>] [-%c] [-%c] [-%c <number>] ]\n\nOptions:\n\t-%c\thelp (print "
           "this information)\n\n\t-%c\tspecify port number for receiving system load "
           "messages\n\t\t(defaults to \"%s\")\n\n\t-%c\tspecify log file for storing system "
           "load messages\n\t\t(defaults to \"%s\")\n\n\t-%c\tspecify name for yesterday's log "
           "file\n\t\t(defaults to \"%s\")\n\n\t-%c\tcompute current load averages from log "
           "file then exit\n\t\t(not the default)\n\n(the other options are for debugging "
           "purposes)\n\n\t-%c\tprint diagnostic message on each system load message "
           "received\n\t\t(turned off by default)\n\n\t-%c\tnumber of system load messages "
           "to receive before quitting\n\t\t(otherwise, loops forever)\n\n",
           program, program, OPT_HELP, OPT_PORT, OPT_LOG, OPT_OLD_LOG, OPT_AVERAGES, OPT_DEBUG,
           OPT_NUMBER, OPT_HELP, OPT_PORT, DEFAULT_PORT, OPT_LOG, DEFAULT_LOG, OPT_OLD_LOG,
           DEFAULT_OLD_LOG, OPT_AVERAGES, OPT_DEBUG, OPT_NUMBER);
}

// A command-line error: the message, the usage text, status 1.
[[noreturn]] static void usage_error(const char *message)
{
    fputs(message, stderr);
    print_help();
    exit(1);
}

// A failed system call: perror behind the prefix, status 1.
[[noreturn]] static void system_error(const char *prefix)
{
    perror(prefix);
    exit(1);
}

[[noreturn]] static void fatal(const char *message)
{
    fputs(message, stderr);
    exit(1);
}

// Ends the process with `status` once standard output is written out; a
// report or message that could not be written is an error, never status 0.
static int close_output(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        perror("standard output");
        status = 1;
    }
    return status;
}

[[noreturn]] static void exit_with_output(int status)
{
    exit(close_output(status));
}

// A report child ends without the exit handlers it shares with the daemon
// by fork: they are the daemon's to run.  A preloaded library's handler,
// run here, would remove what the daemon still uses (libfaketime's shared
// clock, which the daemon's later children open).
[[noreturn]] static void end_report_child(int status)
{
    _exit(close_output(status));
}

// A failed write or close of the log: what failed, status 1.
[[noreturn]] static void log_error(void)
{
    perror(log_buffer.path);
    exit(1);
}

// Cuts the file back to the end of its last whole line, so that what comes
// after a crash in the middle of a write neither glues onto the next line
// nor reads as a report.
static int cut_partial_line(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    char chunk[TAIL_CHUNK];
    off_t end = st.st_size;
    while (end > 0) {
        size_t n = end < TAIL_CHUNK ? (size_t)end : (size_t)TAIL_CHUNK;
        ssize_t got = pread(fd, chunk, n, end - (off_t)n);
        if (got != (ssize_t)n)
            return -1;
        const char *nl = (const char *)memrchr(chunk, '\n', n);
        if (nl) {
            end -= (off_t)n - (nl - chunk) - 1;
            break;
        }
        end -= (off_t)n;
    }
    return end == st.st_size ? 0 : ftruncate(fd, end);
}

// Opens the log, for appending (fresh = 0) or created empty; -1 on failure.
static int log_open(const char *path, int fresh)
{
    int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0);
    int fd = open(path, flags, 0666);
    if (fd < 0)
        return -1;
    if (!fresh && cut_partial_line(fd) != 0) {
        close(fd);
        return -1;
    }
    log_buffer.fd = fd;
    log_buffer.path = path;
    log_buffer.used = 0;
    fp_log = &log_buffer;
    return 0;
}

// Failures of a write for want of room: a full file system or quota, the
// file-size limit, or a device error.  Room may come back (a file erased,
// the quota raised), so they pause logging rather than end the daemon.
static int want_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// Counts the lines in the buffer from `from` on, and drops them; the first
// of a pause says so.
static void log_drop(log_stream *log, size_t from, int error)
{
    for (const char *p = log->data + from; p < log->data + log->used; ++p)
        log->dropped += *p == '\n';
    if (!log->paused)
        fprintf(stderr, "can't write log file %s: %s; dropping reports\n", log->path,
                strerror(error));
    log->paused = 1;
    log->used = 0;
}

// Writes out the buffered lines: 0, or -1 when they were dropped.  A write
// that fails part way is cut back to the last whole line it wrote, so the
// log only ever holds whole lines.  For want of room the rest is dropped
// and the daemon goes on, trying again with the next lines; the first
// write that succeeds after that says how many were lost.  Any other
// failure ends the daemon.
static int log_flush(void)
{
    log_stream *log = fp_log;
    size_t done = 0;
    while (done < log->used) {
        ssize_t n = write(log->fd, log->data + done, log->used - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        int saved = errno;
        const char *nl = (const char *)memrchr(log->data, '\n', done);
        size_t whole = nl ? (size_t)(nl - log->data) + 1 : 0;
        struct stat st;
        if (done > whole && fstat(log->fd, &st) == 0)
            (void)!ftruncate(log->fd, st.st_size - (off_t)(done - whole));
        errno = saved;
        if (!want_of_room(saved))
            log_error();
        log_drop(log, whole, saved);
        return -1;
    }
    if (log->used > 0 && log->paused) {
        fprintf(stderr, "log file %s written again: %lld reports dropped\n", log->path,
                log->dropped);
        log->paused = 0;
        log->dropped = 0;
    }
    log->used = 0;
    return 0;
}

// Appends one line; the buffer is written out first if the line does not
// fit, so that every write ends at the end of a line.
static void log_line(const char *line, size_t len)
{
    log_stream *log = fp_log;
    if (log->used + len + 1 > sizeof log->data)
        log_flush();
    memcpy(log->data + log->used, line, len);
    log->data[log->used + len] = '\n';
    log->used += len + 1;
}

// Writes out and closes the log: 0, or -1 when lines were dropped.
static int log_close(void)
{
    int status = log_flush();
    fp_log = NULL;
    if (close(log_buffer.fd) != 0) {
        if (!want_of_room(errno))
            log_error();
        log_drop(&log_buffer, 0, errno);
        status = -1;
    }
    return status;
}

// The value of option argv[*i]: the rest of the argument, or the next one.
// NULL when the option is the last argument and has no value.
static const char *option_value(int argc, char **argv, int *i)
{
    if (argv[*i][2] != '\0')
        return argv[*i] + 2;
    if (*i + 1 >= argc)
        return NULL;
    return argv[++*i];
}

static const char *value_or(const char *value, const char *fallback)
{
    return value ? value : fallback;
}

// The -n value and the port: a decimal number as far as the text forms one
// (leading blanks and a sign allowed), no number giving 0, and a number
// beyond the range the nearest end of it.  64 bits wide in every build, so
// that the 32-bit build reads the same values as the native one.
static long long read_number(const char *text)
{
    return strtoll(text, NULL, 10);
}

// -A: a network of senders to take.  A malformed one is a command-line
// error that names it.
static void add_senders(const char *value)
{
    if (!value)
        usage_error("Error ... illegal use\n");
    char message[COMMAND_SIZE];
    int rc = senders_add(&allowed_senders, value);
    if (rc == SENDERS_FULL)
        snprintf(message, sizeof message, "Error ... more than %d networks\n", SENDERS_MAX);
    else
        snprintf(message, sizeof message, "Error ... illegal network \"%.400s\"\n", value);
    if (rc != SENDERS_ADDED)
        usage_error(message);
}

static void parse_options(int argc, char **argv, settings *s)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            usage_error("Error ... illegal use\n");
        const char *value;
        switch (argv[i][1]) {
        case OPT_HELP:
            print_help();
            exit_with_output(0);
        case OPT_AVERAGES:
            s->averages_only = 1;
            break;
        case OPT_DEBUG:
            s->debug = 1;
            break;
        case OPT_PORT:
            s->port = value_or(option_value(argc, argv, &i), DEFAULT_PORT);
            break;
        case OPT_LOG:
            s->log = value_or(option_value(argc, argv, &i), DEFAULT_LOG);
            break;
        case OPT_OLD_LOG:
            s->old_log = value_or(option_value(argc, argv, &i), DEFAULT_OLD_LOG);
            break;
        case OPT_NUMBER:
            value = option_value(argc, argv, &i);
            if (!value)
                usage_error("Error ... illegal use\n");
            s->limited = 1;
            s->number = read_number(value);
            break;
        case OPT_SENDERS:
            add_senders(option_value(argc, argv, &i));
            break;
        default:
            usage_error("Error ... unknown option\n");
        }
    }
}

// Reads the clock into `date`, keeping only the date part.
void read_date(char *date)
{
    if (get_date(date) != 0)
        fatal("call to get_date() failed\n");
    char *blank = strchr(date, ' ');
    if (blank)
        *blank = '\0';
}

// Builds the move and erase commands once.  They run without the shell, so
// the paths reach mv and rm unchanged ("--" keeps a path that begins with
// "-" from reading as an option); their texts are what error messages show
// and must fit their buffers.  The move never puts the log inside a
// directory of the old log's name (-T): that would fail the report and let
// the next move replace the day unreported; the move fails instead.
static void build_commands(const settings *s)
{
    int move_len = snprintf(move_cmd.text, sizeof move_cmd.text, "mv -f %s %s", s->log, s->old_log);
    int erase_len = snprintf(erase_cmd.text, sizeof erase_cmd.text, "rm -f %s", s->old_log);
    if (move_len >= COMMAND_SIZE || erase_len >= COMMAND_SIZE)
        fatal("log file paths too long: the move and erase commands take at most 511 "
              "characters\n");
    const char *move_argv[] = {MV_PATH, "-f", "-T", "--", s->log, s->old_log, NULL};
    const char *erase_argv[] = {RM_PATH, "-f", "--", s->old_log, NULL};
    static_assert(sizeof move_argv <= sizeof move_cmd.argv, "COMMAND_ARGS holds the move");
    static_assert(sizeof erase_argv <= sizeof erase_cmd.argv, "COMMAND_ARGS holds the erase");
    memcpy(move_cmd.argv, move_argv, sizeof move_argv);
    memcpy(erase_cmd.argv, erase_argv, sizeof erase_argv);
}

// Child side of a fork: the signal state the daemon started with.
static void restore_signals(void)
{
    for (int i = 0; i < STOP_COUNT; ++i)
        sigaction(STOP_SIGNALS[i], &start_actions[i], NULL);
    for (int i = 0; i < IGNORED_COUNT; ++i)
        sigaction(IGNORED_SIGNALS[i], &start_actions[STOP_COUNT + i], NULL);
    sigprocmask(SIG_SETMASK, &run_mask, NULL);
}

// Runs a command and waits for it: its wait status.  Failing to start it
// at all ends the daemon.
static int run_command(const command *cmd, const char *failure)
{
    pid_t pid = fork();
    if (pid == 0) {
        restore_signals();
        execv(cmd->argv[0], (char *const *)cmd->argv);
        _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        fputs(failure, stderr);
        system_error(cmd->text);
    }
    return status;
}

// The erase command's own status is not examined: a failed erase leaves a
// file that the next move replaces.
static void run_erase(void)
{
    run_command(&erase_cmd, "erase command failed\n");
}

static int is_the_log(const settings *s, const struct stat *old);

// Moves the log to the old log name; -1, with the reason on standard
// error, when the old log could not be made and the log is still there
// (mv's own message names the system's reason before ours).  The move
// never replaces an old log: one still there when it is due (no file,
// or a day that could be neither reported nor kept) is its day's only
// copy, and the log stays where it is instead.
static int run_move(const settings *s)
{
    struct stat st;
    if (lstat(s->old_log, &st) == 0 && !is_the_log(s, &st)) {
        fprintf(stderr, "can't move log file: %s is still there, its report not ended\n",
                s->old_log);
        return -1;
    }
    int status = run_command(&move_cmd, "move command failed\n");
    if (status == 0 && lstat(s->log, &st) != 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fprintf(stderr, "can't move log file: mv ended with status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        fprintf(stderr, "can't move log file: mv killed by signal %d\n", WTERMSIG(status));
    else
        fputs("can't move log file: it is still in place\n", stderr);
    return -1;
}

// The banner, the -d echo and the termination message are information: one
// that cannot be written (standard output closed, or a pipe whose reader
// has gone) is a warning, given once, and the daemon goes on.  Called right
// after each write to standard output, while errno still tells why.
static void check_info_output(void)
{
    static int warned;
    if (!ferror(stdout))
        return;
    if (!warned)
        fprintf(stderr, "warning: standard output: %s\n", strerror(errno));
    warned = 1;
    clearerr(stdout);
}

// Gives the old log of a day whose report failed a name of its own beside
// it, "old_log.yyyy-mm-dd" (with ".1", ".2", ... while that is taken), never
// replacing a file: it is the day's only copy, and neither the erase nor
// the next move may take it.
static void keep_old_log(const settings *s, const char *date)
{
    char kept[KEPT_SIZE];
    for (int i = 0; i < KEEP_TRIES; ++i) {
        if (i == 0)
            snprintf(kept, sizeof kept, "%s.%s", s->old_log, date);
        else
            snprintf(kept, sizeof kept, "%s.%s.%d", s->old_log, date, i);
        if (renameat2(AT_FDCWD, s->old_log, AT_FDCWD, kept, RENAME_NOREPLACE) == 0) {
            fprintf(stderr, "log file of %s kept as %s\n", date, kept);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    fprintf(stderr, "can't keep log file %s: %s\n", s->old_log, strerror(errno));
}

// Collects the report child, blocking or not; returns 1 if it has ended.
// The old log is erased once its report has been printed, and kept when
// the report failed.  *ok tells which.
static int reap_report_child(const settings *s, int options, int *ok)
{
    int status;
    pid_t pid = waitpid(report_child, &status, options);
    if (pid < 0)
        system_error("waitpid");
    if (pid == 0)
        return 0;
    report_child = 0;
    *ok = status == 0;
    if (*ok) {
        run_erase();
    } else {
        fputs("error processing log file\n", stderr);
        keep_old_log(s, report_date);
    }
    return 1;
}

// Gives standard output or error a description of its own that never
// blocks, so that the stop cannot hang on a pipe or terminal nobody reads:
// a pipe or terminal is opened anew without blocking (or, where that
// fails, the message goes to /dev/null), and a socket is made
// non-blocking while no report child shares it.  A file is left as it is.
static void output_nonblocking(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        int flags = fcntl(fd, F_GETFL);
        if (!report_child && flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        own = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (own >= 0 && own != fd) {
        dup2(own, fd);
        close(own);
    }
}

// The termination message, once, best-effort: what cannot be written at
// once is dropped.
static void say_terminated(void)
{
    static int said;
    if (said)
        return;
    said = 1;
    output_nonblocking(STDOUT_FILENO);
    output_nonblocking(STDERR_FILENO);
    printf("system load collector received terminate signal %d, flushing log file\n",
           (int)terminate_signal);
    if (fflush(stdout) != 0)
        __fpurge(stdout);
    clearerr(stdout);
}

static int finish_report_child(const settings *s);

// The stop on a stop signal: the log is written out first; a report
// still running is waited for, so that its day is printed whole and its
// old log erased (its service gives it the stop timeout for that); then
// the message, which would otherwise land between the report's lines on
// the standard output they share.  Status 1 if log lines could not be
// written.
[[noreturn]] static void stop_on_signal(const settings *s)
{
    int status = fp_log && log_close() != 0 ? 1 : 0;
    finish_report_child(s);
    say_terminated();
    if (log_buffer.paused) {
        fprintf(stderr, "log file %s: %lld reports dropped\n", log_buffer.path, log_buffer.dropped);
        status = 1;
    }
    exit(status);
}

// A stop signal that comes while the daemon waits for a report is noted,
// and the log written out at once; the daemon stops once the report has
// ended and the datagrams it has taken are logged.
static void note_stop_signal(int sig)
{
    terminate_signal = sig;
    if (fp_log)
        log_flush();
}

// Waits for a running report child and settles its old log; 0 when there
// was none or its report was printed, -1 when it failed.  The signals are
// blocked, so none can slip in between the look at the child and the wait.
static int finish_report_child(const settings *s)
{
    if (!report_child)
        return 0;
    sigset_t wake = stop_set;
    sigaddset(&wake, SIGCHLD);
    int ok;
    while (!reap_report_child(s, WNOHANG, &ok)) {
        int sig = sigwaitinfo(&wake, NULL);
        if (sig > 0 && sig != SIGCHLD)
            note_stop_signal(sig);
    }
    return ok ? 0 : -1;
}

// The report of the old log for `date`, and for every other day the file
// holds (for every day it holds when `date` is NULL), in a child process
// that holds nothing of the daemon's but standard output and standard
// error: the daemon's socket is closed first, so that a report still
// running after the daemon has died cannot keep a restarted daemon from
// its port.  What the daemon printed before is written out first and
// dropped from the child's copy of the buffer, so that it is never printed
// twice.  Without a child the old log is kept.
static int start_report_child(const settings *s, const char *date, const char *day)
{
    fflush(stdout);
    check_info_output();
    pid_t pid = fork();
    if (pid == 0) {
        if (recv_socket >= 0)
            close(recv_socket);
        restore_signals();
        __fpurge(stdout);
        end_report_child(process_logfile_dates(s->old_log, date) == 0 ? 0 : 1);
    }
    if (pid < 0) {
        perror("fork");
        keep_old_log(s, day);
        return -1;
    }
    report_child = pid;
    snprintf(report_date, sizeof report_date, "%s", day);
    return 0;
}

// Whether the old log path names the log itself: "-l log -o ./log" passes
// the check of the texts, and a hard link does too.  That file is the live
// log, never a left-over old log.
static int is_the_log(const settings *s, const struct stat *old)
{
    struct stat st;
    int rc = fp_log ? fstat(log_buffer.fd, &st) : stat(s->log, &st);
    return rc == 0 && st.st_dev == old->st_dev && st.st_ino == old->st_ino;
}

// Whether a left-over old log is there: a regular file at the old log path
// that is not the log.  The modification time is put in *mtime.
static int old_log_left(const settings *s, time_t *mtime)
{
    struct stat st;
    if (lstat(s->old_log, &st) != 0 || !S_ISREG(st.st_mode) || is_the_log(s, &st))
        return 0;
    *mtime = st.st_mtime;
    return 1;
}

// Whether a log line (NUL-terminated) carries a date, which names a kept
// old log: its date word in `date`.
static int line_date(const char *line, char *date)
{
    return date_word(line, date, DATE_SIZE) == 0 && is_date(date);
}

// The date a left-over old log is kept under if its report fails: the
// first valid date in it, or else the day it was last written.  Read
// without stdio, which a report uses, in pieces of at most 511 bytes as
// the report reads lines, so that the date is one the report would see.
static void kept_date(const char *path, time_t mtime, char *date)
{
    char chunk[TAIL_CHUNK], line[RECV_SIZE];
    size_t len = 0;
    int found = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    ssize_t n = 0;
    while (!found && fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n')
                line[len++] = chunk[i];
            if (chunk[i] == '\n' || len == RECV_MAX) {
                line[len] = '\0';
                len = 0;
                found = line_date(line, date);
            }
        }
    }
    if (!found && len > 0) {
        line[len] = '\0';
        found = line_date(line, date);
    }
    if (fd >= 0)
        close(fd);
    struct tm tm;
    if (!found && (!localtime_r(&mtime, &tm) || strftime(date, DATE_SIZE, "%Y-%m-%d", &tm) == 0))
        snprintf(date, DATE_SIZE, "%s", current_date);
}

// An old log found at start is a finished day whose report has not ended
// well: the daemon or its report was killed, or the power failed, after
// the move.  It is reported now as a rotation would report it, with the
// days it holds, and the next move waits for that report to end.
static void report_left_old_log(const settings *s)
{
    time_t mtime;
    if (!old_log_left(s, &mtime))
        return;
    char day[DATE_SIZE];
    kept_date(s->old_log, mtime, day);
    start_report_child(s, NULL, day);
}

// An old log still there when no report runs (an erase that failed, a copy
// put back while the daemon runs) is a day not yet reported: before the
// move it is reported, and erased, or kept under its dated name when that
// report fails, so that the move neither replaces it nor waits for a
// report that is not running.  -1 when its report failed.
static int report_stray_old_log(const settings *s)
{
    time_t mtime;
    if (report_child || !old_log_left(s, &mtime))
        return 0;
    char day[DATE_SIZE];
    kept_date(s->old_log, mtime, day);
    if (start_report_child(s, NULL, day) != 0)
        return -1;
    return finish_report_child(s);
}

// Moves the finished day's log aside, starts its report in a child, and
// opens a fresh log.  The previous report is waited for first, while the
// log is still open and written out.  A log that could not be moved is
// kept and appended to; the report after the next move covers its days.
void rotate(const settings *s)
{
    log_flush();
    finish_report_child(s);
    report_stray_old_log(s);
    log_close();
    if (run_move(s) != 0) {
        if (log_open(s->log, 0) != 0)
            fatal("can't re-open log file\n");
        return;
    }
    start_report_child(s, previous_date, previous_date);
    if (log_open(s->log, 1) != 0)
        fatal("can't re-open log file\n");
}

static void terminate(int sig)
{
    terminate_signal = sig;
}

// The stop signals' handler only records the signal.  They stay blocked
// except while the daemon waits for a datagram or a report, so the handler
// never interrupts a log write and the waits always return to act on it.
// SIGCHLD is blocked too, so that waiting for a report notices its end.
// What each signal was at start is kept for the children.
static void install_signals(void)
{
    struct sigaction stop, ignore;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = terminate;
    sigemptyset(&stop.sa_mask);
    ignore = stop;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&stop_set);
    for (int i = 0; i < STOP_COUNT; ++i) {
        if (sigaction(STOP_SIGNALS[i], NULL, &start_actions[i]) != 0)
            system_error("signal");
        if (STOP_SIGNALS[i] == SIGTERM || start_actions[i].sa_handler != SIG_IGN)
            sigaddset(&stop_set, STOP_SIGNALS[i]);
    }
    block_set = stop_set;
    sigaddset(&block_set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &block_set, &run_mask) != 0)
        system_error("signal");
    for (int i = 0; i < STOP_COUNT; ++i)
        if (sigismember(&stop_set, STOP_SIGNALS[i]) && sigaction(STOP_SIGNALS[i], &stop, NULL) != 0)
            system_error("signal");
    for (int i = 0; i < IGNORED_COUNT; ++i)
        if (sigaction(IGNORED_SIGNALS[i], &ignore, &start_actions[STOP_COUNT + i]) != 0)
            system_error("signal");
}

// The socket takes IPv6 and IPv4 senders alike (IPV6_V6ONLY off: IPv4
// ones arrive as IPv4-mapped addresses); a system without IPv6 gets an
// IPv4 socket instead.
static int open_socket(const char *port)
{
    unsigned short number = (unsigned short)((unsigned long long)read_number(port) & PORT_MASK);
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    socklen_t addr_len;
    int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        int off = 0;
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            system_error("setsockopt");
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&addr;
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(number);
        addr_len = sizeof *a6;
    } else if (errno == EAFNOSUPPORT) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in *a4 = (struct sockaddr_in *)&addr;
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(number);
        addr_len = sizeof *a4;
    }
    if (sock < 0)
        system_error("socket");
    // A deep receive queue rides out the moments the daemon is not
    // scheduled, which would otherwise drop datagrams at high rates.  The
    // kernel caps the size at its limit; a refusal leaves the default.
    int size = RECV_BUFFER;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(sock, (struct sockaddr *)&addr, addr_len) != 0)
        system_error("bind");
    return sock;
}

// Waits until a datagram can be read, with the log written out first.
// The stop signals are let in only here, so one that arrives meanwhile
// ends the daemon.
static void wait_readable(int sock)
{
    log_flush();
    struct pollfd pfd = {sock, POLLIN, 0};
    while (ppoll(&pfd, 1, NULL, &run_mask) < 0) {
        // Reported under "recvfrom" on purpose: the wait is the blocking
        // part of receiving a datagram, whose failure has that message.
        if (errno != EINTR)
            system_error("recvfrom");
        if (terminate_signal)
            stop_on_signal(config);
    }
}

// A stop signal that waits while datagrams keep arriving ends the daemon
// too, as does one noted during a wait for a report.
static void check_pending_terminate(void)
{
    if (terminate_signal)
        stop_on_signal(config);
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int i = 0; i < STOP_COUNT; ++i) {
        if (sigismember(&stop_set, STOP_SIGNALS[i]) && sigismember(&pending, STOP_SIGNALS[i])) {
            terminate_signal = STOP_SIGNALS[i];
            stop_on_signal(config);
        }
    }
}

// Datagrams are taken from the socket in batches, one system call for as
// many as are queued (up to RECV_BATCH); each pass handles one of them.
// A batch is taken only when the previous one is used up, so no datagram
// that has left the socket is ever skipped.
struct recv_batch {
    char data[RECV_BATCH][RECV_SIZE];
    struct iovec iov[RECV_BATCH];
    struct mmsghdr msgs[RECV_BATCH];
    struct sockaddr_storage from[RECV_BATCH]; // the senders, for -A
    int count;                                // datagrams in the batch
    int next;                                 // the next one to hand out
};

static recv_batch batch;

static void fill_batch(int sock, int limit)
{
    check_pending_terminate();
    for (int i = 0; i < RECV_BATCH; ++i) {
        batch.iov[i].iov_base = batch.data[i];
        batch.iov[i].iov_len = RECV_MAX;
        batch.msgs[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.msgs[i].msg_hdr.msg_iovlen = 1;
        batch.msgs[i].msg_hdr.msg_name = &batch.from[i];
        batch.msgs[i].msg_hdr.msg_namelen = sizeof batch.from[i];
    }
    for (;;) {
        int n = recvmmsg(sock, batch.msgs, limit, MSG_DONTWAIT, NULL);
        if (n > 0) {
            batch.count = n;
            batch.next = 0;
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            system_error("recvfrom");
        wait_readable(sock);
    }
}

// Receives the next datagram, blocking until one arrives: at most 511
// bytes, NUL-terminated, with its length in *len and whether -A takes its
// sender in *allowed.  `limit` is how many datagrams may still be taken
// from the socket.
static char *receive(int sock, int limit, int *len, int *allowed)
{
    if (batch.next == batch.count)
        fill_batch(sock, limit < RECV_BATCH ? limit : RECV_BATCH);
    int i = batch.next++;
    *len = (int)batch.msgs[i].msg_len;
    batch.data[i][*len] = '\0';
    *allowed = senders_allow(&allowed_senders, (const struct sockaddr *)&batch.from[i],
                             batch.msgs[i].msg_hdr.msg_namelen);
    return batch.data[i];
}

static void handle_datagram(const settings *s, char *buf, int n)
{
    char *line = logged_line(s, buf, n);
    if (!line)
        return;
    log_line(line, strlen(line));
    if (s->debug && !terminate_signal) {
        // A standard output nobody reads must not hold off a stop: the
        // stop signals are let in while the echo is written, and a write
        // they interrupt loses the echo.
        sigprocmask(SIG_SETMASK, &run_mask, NULL);
        printf("%s\n", line);
        sigprocmask(SIG_BLOCK, &block_set, NULL);
        if (!terminate_signal)
            check_info_output();
    }
}

// The last report runs in a child too, so that a stop signal during it is
// acted on at once, as in every other wait.  A log that could not be moved
// is left in place, unreported; one whose report failed is kept.  Either
// ends with status 1.
[[noreturn]] static void stop_after_count(const settings *s)
{
    close(recv_socket);
    recv_socket = -1;
    int status = log_close() != 0 || log_buffer.paused ? 1 : 0;
    finish_report_child(s);
    if (report_stray_old_log(s) != 0)
        status = 1;
    if (run_move(s) != 0 || start_report_child(s, current_date, current_date) != 0 ||
        finish_report_child(s) != 0)
        status = 1;
    if (terminate_signal)
        say_terminated();
    if (log_buffer.paused)
        fprintf(stderr, "log file %s: %lld reports dropped\n", log_buffer.path, log_buffer.dropped);
    exit(status);
}

static void receive_loop(const settings *s)
{
    for (long long count = 0; !s->limited || count++ < s->number;) {
        int ok;
        if (report_child)
            reap_report_child(s, WNOHANG, &ok);
        long long left = s->limited ? s->number - count + 1 : (long long)RECV_BATCH;
        int n, allowed;
        char *buf = receive(recv_socket, left < RECV_BATCH ? (int)left : RECV_BATCH, &n, &allowed);
        // A sender outside the -A networks is dropped like an invalid datagram.
        if (allowed)
            handle_datagram(s, buf, n);
    }
    stop_after_count(s);
}

// A standard descriptor that is closed is taken by /dev/null, read-only,
// before any file is opened: the log would otherwise become standard
// output, and what is printed would land in the log.  Writes to it fail:
// a warning for information, an error for a report.
static void hold_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != fd)
            exit(1);
}

int main(int argc, char **argv)
{
    hold_standard_descriptors();
    settings s = {DEFAULT_PORT, DEFAULT_LOG, DEFAULT_OLD_LOG, 0, 0, 0, 0};
    program = argv[0];
    parse_options(argc, argv, &s);
    if (strcmp(s.log, s.old_log) == 0)
        usage_error("Error ... old log file must have different name than current log file\n");
    struct stat st;
    if (!s.averages_only && stat(s.old_log, &st) == 0 && S_ISDIR(st.st_mode))
        usage_error("Error ... old log file must not be a directory\n");
    read_date(current_date);
    if (s.averages_only) {
        process_logfile(s.log, current_date);
        exit_with_output(0);
    }
    printf("%s ... receiving system load information, writing log file\n\tport number "
           "\"%s\"\n\tlog file \"%s\"\n\told log file \"%s\"\n",
           program, s.port, s.log, s.old_log);
    check_info_output();
    if (log_open(s.log, 0) != 0)
        fatal("can't open log file\n");
    install_signals();
    build_commands(&s);
    recv_socket = open_socket(s.port);
    config = &s;
    report_left_old_log(&s);
    receive_loop(&s);
    return 0;
}
