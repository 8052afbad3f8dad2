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
// datagram carries it.  This file holds the daemon: its options, signals,
// socket and receive loop.  The checks of a datagram are datagram.cpp's,
// the log file log_file.cpp's (written out whenever the daemon has taken
// every queued datagram and is about to wait, so that a kill loses nothing
// logged), and the move, the report child and the erase rotation.cpp's.
//
// A stop signal writes out the log at once and lets a running report end
// before the daemon exits; the termination message never holds it up.
//
// Standard output carries the reports, which are results, and the banner,
// the -d echo and the termination message, which are information: a
// failure to print information is a warning, and the daemon goes on.
#include "datagram.h"
#include "getdate.h"
#include "log_file.h"
#include "program.h"
#include "report.h"
#include "rotation.h"
#include "senders.h"

#include <arpa/inet.h>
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
#include <unistd.h>

enum {
    RECV_SIZE = 512, // receive buffer: at most 511 bytes and a NUL
    RECV_MAX = RECV_SIZE - 1,
    PORT_MASK = 0xffff,
    RECV_BUFFER = 4 << 20, // socket receive buffer asked for, in bytes
    RECV_BATCH = 64,       // datagrams taken from the socket at once
    MESSAGE_SIZE = 512,    // a command-line error that names a value
};

static const char DEFAULT_PORT[] = "6271";
static const char DEFAULT_LOG[] = "log";
static const char DEFAULT_OLD_LOG[] = "log.old";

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

static const char *program;
static char current_date[DATE_SIZE];  // the date reports must carry
static char previous_date[DATE_SIZE]; // the current date before the latest change
static int recv_socket = -1;
static sigset_t run_mask; // the signal mask the daemon started with
static volatile sig_atomic_t terminate_signal;
static sender_list allowed_senders; // -A: empty, every sender is taken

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

static const program_frame FRAME = {NULL, print_help};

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
        usage_error("Error ... illegal use\n", NULL);
    char message[MESSAGE_SIZE];
    int rc = senders_add(&allowed_senders, value);
    if (rc == SENDERS_FULL)
        snprintf(message, sizeof message, "Error ... more than %d networks\n", SENDERS_MAX);
    else
        snprintf(message, sizeof message, "Error ... illegal network \"%.400s\"\n", value);
    if (rc != SENDERS_ADDED)
        usage_error("%s", message);
}

static void parse_options(int argc, char **argv, settings *s)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            usage_error("Error ... illegal use\n", NULL);
        const char *value;
        switch (argv[i][1]) {
        case OPT_HELP:
            print_help();
            exit_with_output(0, NULL);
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
                usage_error("Error ... illegal use\n", NULL);
            s->limited = 1;
            s->number = read_number(value);
            break;
        case OPT_SENDERS:
            add_senders(option_value(argc, argv, &i));
            break;
        default:
            usage_error("Error ... unknown option\n", NULL);
        }
    }
}

// Reads the clock into `date`, keeping only the date part.
static void read_date(char *date)
{
    if (get_date(date) != 0)
        fail_with("call to get_date() failed\n");
    char *blank = strchr(date, ' ');
    if (blank)
        *blank = '\0';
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
        if (!report_running() && flags >= 0)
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

// The stop on a stop signal: the log is written out first; a report
// still running is waited for, so that its day is printed whole and its
// old log erased (its service gives it the stop timeout for that); then
// the message, which would otherwise land between the report's lines on
// the standard output they share.  Status 1 if log lines could not be
// written.
[[noreturn]] static void stop_on_signal(void)
{
    int status = log_is_open() && log_close() != 0 ? 1 : 0;
    report_wait();
    say_terminated();
    if (log_say_dropped())
        status = 1;
    exit(status);
}

// A stop signal that comes while the daemon waits for a report is noted,
// and the log written out at once; the daemon stops once the report has
// ended and the datagrams it has taken are logged.
static void note_stop_signal(int sig)
{
    terminate_signal = sig;
    if (log_is_open())
        log_flush();
}

// Every child's start: the signal state the daemon started with, and not
// the daemon's socket, so that a report still running after the daemon
// has died cannot keep a restarted daemon from its port.
static void in_child(void)
{
    if (recv_socket >= 0)
        close(recv_socket);
    restore_signals();
}

static const rotation_hooks HOOKS = {in_child, &stop_set, note_stop_signal};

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
            stop_on_signal();
    }
}

// A stop signal that waits while datagrams keep arriving ends the daemon
// too, as does one noted during a wait for a report.
static void check_pending_terminate(void)
{
    if (terminate_signal)
        stop_on_signal();
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int i = 0; i < STOP_COUNT; ++i) {
        if (sigismember(&stop_set, STOP_SIGNALS[i]) && sigismember(&pending, STOP_SIGNALS[i])) {
            terminate_signal = STOP_SIGNALS[i];
            stop_on_signal();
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

// Whether a checked line of the date `word` is logged, with the rotation
// first if it is the first of a new day.  The clock is read again only
// when the word differs from the current date.
static int accept_date(const char *word)
{
    char today[DATE_SIZE];
    if (strcmp(word, current_date) == 0)
        return 1;
    read_date(today);
    datagram_verdict verdict = date_verdict(word, current_date, today);
    if (verdict == DATAGRAM_NEW_DAY) {
        memcpy(previous_date, current_date, sizeof previous_date);
        memcpy(current_date, today, sizeof current_date);
        rotate(previous_date, current_date);
    }
    return verdict != DATAGRAM_DROP;
}

static void handle_datagram(const settings *s, char *buf, int n)
{
    char word[DATE_SIZE];
    char *line = datagram_line(buf, n, word);
    if (!line || !accept_date(word))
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
            warn_if_output_failed();
    }
}

// The last report runs in a child too, so that a stop signal during it is
// acted on at once, as in every other wait.  A log that could not be moved
// is left in place, unreported; one whose report failed is kept.  Either
// ends with status 1.
[[noreturn]] static void stop_after_count(void)
{
    close(recv_socket);
    recv_socket = -1;
    int status = log_close() != 0 || log_paused() ? 1 : 0;
    if (rotation_stop(current_date) != 0)
        status = 1;
    if (terminate_signal)
        say_terminated();
    log_say_dropped();
    exit(status);
}

static void receive_loop(const settings *s)
{
    for (long long count = 0; !s->limited || count++ < s->number;) {
        report_check();
        long long left = s->limited ? s->number - count + 1 : (long long)RECV_BATCH;
        int n, allowed;
        char *buf = receive(recv_socket, left < RECV_BATCH ? (int)left : RECV_BATCH, &n, &allowed);
        // A sender outside the -A networks is dropped like an invalid datagram.
        if (allowed)
            handle_datagram(s, buf, n);
    }
    stop_after_count();
}

int main(int argc, char **argv)
{
    program_begin(&FRAME);
    settings s = {DEFAULT_PORT, DEFAULT_LOG, DEFAULT_OLD_LOG, 0, 0, 0, 0};
    program = argv[0];
    parse_options(argc, argv, &s);
    if (strcmp(s.log, s.old_log) == 0)
        usage_error("Error ... old log file must have different name than current log file\n",
                    NULL);
    struct stat st;
    if (!s.averages_only && stat(s.old_log, &st) == 0 && S_ISDIR(st.st_mode))
        usage_error("Error ... old log file must not be a directory\n", NULL);
    read_date(current_date);
    if (s.averages_only) {
        process_logfile(s.log, current_date);
        exit_with_output(0, NULL);
    }
    printf("%s ... receiving system load information, writing log file\n\tport number "
           "\"%s\"\n\tlog file \"%s\"\n\told log file \"%s\"\n",
           program, s.port, s.log, s.old_log);
    warn_if_output_failed();
    if (log_open(s.log, 0) != 0)
        fail_with("can't open log file\n");
    install_signals();
    rotation_setup(s.log, s.old_log, &HOOKS);
    recv_socket = open_socket(s.port);
    report_left_old_log(current_date);
    receive_loop(&s);
    return 0;
}
