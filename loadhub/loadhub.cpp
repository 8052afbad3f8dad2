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
// crash loses nothing that was logged.  A write that fails (a full disk) is
// cut back to the last whole line and ends the daemon with status 1; its
// service restarts it.  On opening, a last line without its newline, left
// by a crash in the middle of a write, is cut off.
#include "getdate.h"
#include "report.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    DATE_SIZE = 128,    // current and previous date buffers, datagram date word
    COMMAND_SIZE = 512, // move and erase command texts
    RECV_SIZE = 512,    // receive buffer: at most 511 bytes and a NUL
    RECV_MAX = RECV_SIZE - 1,
    PORT_MASK = 0xffff,
    RECV_BUFFER = 4 << 20, // socket receive buffer asked for, in bytes
    RECV_BATCH = 64,       // datagrams taken from the socket at once
    LOG_BUFFER = 64 << 10, // log lines gathered for one write
    TAIL_CHUNK = 4096,     // bytes read at a time when looking for the last line end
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
};

struct settings {
    const char *port;
    const char *log;
    const char *old_log;
    int averages_only;
    int debug;
    int limited; // -n given
    int number;  // datagrams to receive with -n
};

// A command run without the shell: its text for messages and its arguments.
struct command {
    char text[COMMAND_SIZE];
    const char *argv[6];
};

// The log file: its descriptor and the whole lines not yet written.
struct log_stream {
    int fd;
    const char *path;
    size_t used;
    char data[LOG_BUFFER];
};

static log_stream log_buffer;
log_stream *fp_log; // NULL while a rotation has the log closed

static const char *program;
static char current_date[DATE_SIZE];
static char previous_date[DATE_SIZE];
static command move_cmd, erase_cmd;
static pid_t report_child; // 0: none running
static int recv_socket = -1;
static sigset_t run_mask; // the signal mask the daemon started with
static volatile sig_atomic_t terminate_signal;

static void print_help(void)
{
    printf("\nUsage for %s:\n\n%s  [ -%c | [-%c <port_number>] [-%c <log_file>]\n\t[-%c "
           "<old_log_file>] [-%c] [-%c] [-%c <number>] ]\n\nOptions:\n\t-%c\thelp (print this "
           "information)\n\n\t-%c\tspecify port number for receiving system load "
           "messages\n\t\t(defaults to \"%s\")\n\n\t-%c\tspecify log file for storing system "
           "load messages\n\t\t(defaults to \"%s\")\n\n\t-%c\tspecify name for yesterday's log "
           "file\n\t\t(defaults to \"%s\")\n\n\t-%c\tcompute current load averages from log file "
           "then exit\n\t\t(not the default)\n\n(the other options are for debugging "
           "purposes)\n\n\t-%c\tprint diagnostic message on each system load message "
           "received\n\t\t(turned off by default)\n\n\t-%c\tnumber of system load messages to "
           "receive before quitting\n\t\t(otherwise, loops forever)\n\n",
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
[[noreturn]] static void exit_with_output(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        perror("standard output");
        status = 1;
    }
    exit(status);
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
// (64-bit offsets, so that a log past 2 GiB works in the 32-bit build too.)
static int cut_partial_line(int fd)
{
    struct stat64 st;
    if (fstat64(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    char chunk[TAIL_CHUNK];
    off64_t end = st.st_size;
    while (end > 0) {
        size_t n = end < TAIL_CHUNK ? (size_t)end : (size_t)TAIL_CHUNK;
        ssize_t got = pread64(fd, chunk, n, end - (off64_t)n);
        if (got != (ssize_t)n)
            return -1;
        const char *nl = (const char *)memrchr(chunk, '\n', n);
        if (nl) {
            end -= (off64_t)n - (nl - chunk) - 1;
            break;
        }
        end -= (off64_t)n;
    }
    return end == st.st_size ? 0 : ftruncate64(fd, end);
}

// Opens the log, for appending (fresh = 0) or created empty; -1 on failure.
static int log_open(const char *path, int fresh)
{
    int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_LARGEFILE | (fresh ? O_TRUNC : 0);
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

// Writes out the buffered lines.  A write that fails part way is cut back
// to the last whole line it wrote; then the failure ends the daemon.
static void log_flush(void)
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
        struct stat64 st;
        if (done > whole && fstat64(log->fd, &st) == 0)
            (void)!ftruncate64(log->fd, st.st_size - (off64_t)(done - whole));
        errno = saved;
        log_error();
    }
    log->used = 0;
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

static void log_close(void)
{
    log_flush();
    fp_log = NULL;
    if (close(log_buffer.fd) != 0)
        log_error();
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

// The -n value: a decimal number as far as the text forms one, no number
// giving 0.  A number beyond the int range is taken as the nearest int, as
// a 32-bit long reads it, rather than wrapping (to 0 for 4294967296, which
// would stop the daemon at once).
static int read_count(const char *text)
{
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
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
            s->number = read_count(value);
            break;
        default:
            usage_error("Error ... unknown option\n");
        }
    }
}

// Reads the clock into `date`, keeping only the date part.
static void read_date(char *date)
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
// and must fit their buffers.
static void build_commands(const settings *s)
{
    int move_len = snprintf(move_cmd.text, sizeof move_cmd.text, "mv -f %s %s", s->log, s->old_log);
    int erase_len = snprintf(erase_cmd.text, sizeof erase_cmd.text, "rm -f %s", s->old_log);
    if (move_len >= COMMAND_SIZE || erase_len >= COMMAND_SIZE)
        fatal("log file paths too long: the move and erase commands take at most 511 "
              "characters\n");
    const char *move_argv[] = {MV_PATH, "-f", "--", s->log, s->old_log, NULL};
    const char *erase_argv[] = {RM_PATH, "-f", "--", s->old_log, NULL};
    memcpy(move_cmd.argv, move_argv, sizeof move_argv);
    memcpy(erase_cmd.argv, erase_argv, sizeof erase_argv);
}

// Child side of a fork: the signal state the daemon started with.
static void restore_signals(void)
{
    signal(SIGTERM, SIG_DFL);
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

// Moves the log to the old log name; -1, with the reason on standard
// error, when the old log could not be made and the log is still there
// (mv's own message names the system's reason before ours).
static int run_move(const settings *s)
{
    int status = run_command(&move_cmd, "move command failed\n");
    struct stat st;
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

// Collects the report child, blocking or not; returns 1 if it has ended.
static int reap_report_child(int options)
{
    int status;
    pid_t pid = waitpid(report_child, &status, options);
    if (pid < 0)
        system_error("waitpid");
    if (pid == 0)
        return 0;
    if (status != 0)
        fputs("error processing log file\n", stderr);
    report_child = 0;
    return 1;
}

[[noreturn]] static void stop_on_signal(void)
{
    printf("system load collector received terminate signal %d, flushing log file\n",
           (int)terminate_signal);
    fflush(stdout);
    if (fp_log)
        log_close();
    exit_with_output(0);
}

// Waits for a running report child, then erases the old log.  A SIGTERM
// that comes meanwhile ends the daemon at once, however long the report
// takes.  Both signals are blocked, so neither can slip in between the look
// at the child and the wait.
static void finish_report_child(void)
{
    if (!report_child)
        return;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGCHLD);
    while (!reap_report_child(WNOHANG)) {
        if (sigwaitinfo(&wake, NULL) == SIGTERM) {
            terminate_signal = SIGTERM;
            stop_on_signal();
        }
    }
    run_erase();
}

// The report of the old log for `date`, in a child process that holds
// nothing of the daemon's but standard output and standard error: the
// daemon's socket is closed first, so that a report still running after
// the daemon has died cannot keep a restarted daemon from its port.
static void start_report_child(const settings *s, const char *date)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(recv_socket);
        restore_signals();
        exit_with_output(process_logfile(s->old_log, date) == 0 ? 0 : 1);
    }
    if (pid < 0)
        perror("fork");
    else
        report_child = pid;
}

// Moves the finished day's log aside, starts its report in a child, and
// opens a fresh log.  The previous report is waited for first, while the
// log is still open and written out.  A log that could not be moved is
// kept and appended to, and gets no report; a report that cannot be
// forked leaves the old log in place.
static void rotate(const settings *s)
{
    log_flush();
    finish_report_child();
    log_close();
    if (run_move(s) != 0) {
        if (log_open(s->log, 0) != 0)
            fatal("can't re-open log file\n");
        return;
    }
    start_report_child(s, previous_date);
    if (log_open(s->log, 1) != 0)
        fatal("can't re-open log file\n");
}

static void terminate(int sig)
{
    terminate_signal = sig;
}

// The SIGTERM handler only records the signal.  SIGTERM stays blocked except
// while the daemon waits for a datagram or a report, so the handler never
// interrupts a log write and the waits always return to act on it.
// SIGCHLD is blocked too, so that waiting for a report notices its end.
static void install_terminate(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = terminate;
    sigemptyset(&sa.sa_mask);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &block, &run_mask) != 0 || sigaction(SIGTERM, &sa, NULL) != 0)
        system_error("signal");
}

static int open_socket(const char *port)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        system_error("socket");
    // A deep receive queue rides out the moments the daemon is not
    // scheduled, which would otherwise drop datagrams at high rates.  The
    // kernel caps the size at its limit; a refusal leaves the default.
    int size = RECV_BUFFER;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((unsigned short)(atoi(port) & PORT_MASK));
    if (bind(sock, (struct sockaddr *)&addr, sizeof addr) != 0)
        system_error("bind");
    return sock;
}

// Waits until a datagram can be read, with the log written out first.
// SIGTERM is let in only here, so a SIGTERM that arrives meanwhile ends
// the daemon.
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

// A SIGTERM that waits while datagrams keep arriving ends the daemon too.
static void check_pending_terminate(void)
{
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM)) {
        terminate_signal = SIGTERM;
        stop_on_signal();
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
    int count; // datagrams in the batch
    int next;  // the next one to hand out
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
// bytes, NUL-terminated, with its length in *len.  `limit` is how many
// datagrams may still be taken from the socket.
static char *receive(int sock, int limit, int *len)
{
    if (batch.next == batch.count)
        fill_batch(sock, limit < RECV_BATCH ? limit : RECV_BATCH);
    int i = batch.next++;
    *len = (int)batch.msgs[i].msg_len;
    batch.data[i][*len] = '\0';
    return batch.data[i];
}

// Copies the second blank-separated word of `text` into `word`; -1 if
// there is none or it does not fit, in which case it cannot be a date.
static int date_word(const char *text, char *word, size_t size)
{
    const char *p = text;
    while (*p && isspace((unsigned char)*p))
        p++;
    while (*p && !isspace((unsigned char)*p))
        p++;
    while (*p && isspace((unsigned char)*p))
        p++;
    size_t len = 0;
    while (p[len] && !isspace((unsigned char)p[len]))
        len++;
    if (len == 0 || len >= size)
        return -1;
    memcpy(word, p, len);
    word[len] = '\0';
    return 0;
}

// Checks a datagram of n bytes and cuts it to its log line.  Returns the
// line, or NULL if the datagram is to be dropped.
static char *check_datagram(char *buf, int n)
{
    char *last = (char *)memrchr(buf, ' ', n);
    if (!last)
        return NULL;
    // A line break or NUL in the logged part would not make one log line.
    for (const char *p = buf; p < last; ++p)
        if (*p == '\n' || *p == '\r' || *p == '\0')
            return NULL;
    long checksum = strtol(last + 1, NULL, 10);
    *last = '\0';
    char *first = strchr(buf, ' ');
    if (!first)
        return NULL;
    long sum = 0;
    for (const char *p = first + 1; *p; ++p)
        sum += (signed char)*p;
    return sum == checksum ? buf : NULL;
}

// Decides whether a checked line of the given date word is logged, and
// rotates first if it is the first of a new day.  The clock is read again
// only when the word differs from the current date; a reading that does not
// match the word is not kept, so that a day change is always noticed by the
// first report that carries the new date.
static int accept_date(const settings *s, const char *word)
{
    if (strcmp(word, current_date) == 0)
        return 1;
    char now[DATE_SIZE];
    read_date(now);
    if (strcmp(word, now) != 0)
        return 0;
    memcpy(previous_date, current_date, sizeof previous_date);
    memcpy(current_date, now, sizeof current_date);
    rotate(s);
    return 1;
}

static void handle_datagram(const settings *s, char *buf, int n)
{
    char *line = check_datagram(buf, n);
    char word[DATE_SIZE];
    if (!line || date_word(line, word, sizeof word) != 0 || !accept_date(s, word))
        return;
    log_line(line, strlen(line));
    if (s->debug)
        printf("%s\n", line);
}

// A log that could not be moved is left in place, unreported.
[[noreturn]] static void stop_after_count(const settings *s, int sock)
{
    close(sock);
    log_close();
    finish_report_child();
    if (run_move(s) != 0)
        exit(1);
    process_logfile(s->old_log, current_date);
    run_erase();
    exit_with_output(0);
}

static void receive_loop(const settings *s, int sock)
{
    for (int count = 0; !s->limited || count++ < s->number;) {
        if (report_child && reap_report_child(WNOHANG))
            run_erase();
        int n;
        char *buf = receive(sock, s->limited ? s->number - count + 1 : RECV_BATCH, &n);
        handle_datagram(s, buf, n);
    }
    stop_after_count(s, sock);
}

// A standard descriptor that is closed is taken by /dev/null, read-only,
// before any file is opened: the log would otherwise become standard
// output, and what is printed would land in the log.  Writes to it fail,
// which the exit reports.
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
    read_date(current_date);
    if (s.averages_only) {
        process_logfile(s.log, current_date);
        exit_with_output(0);
    }
    printf("%s ... receiving system load information, writing log file\n\tport number "
           "\"%s\"\n\tlog file \"%s\"\n\told log file \"%s\"\n",
           program, s.port, s.log, s.old_log);
    if (log_open(s.log, 0) != 0)
        fatal("can't open log file\n");
    install_terminate();
    build_commands(&s);
    recv_socket = open_socket(s.port);
    receive_loop(&s, recv_socket);
    return 0;
}
