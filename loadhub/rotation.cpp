// The rotation: the move and erase commands, and the report child's life.
// The finished day's log is moved to the old log name and reported in a
// child; the old log is erased once that report has been printed, or kept
// under a dated name of its own when it failed.  No day is erased
// unreported: the move never replaces an old log, and one found at start or
// before a move (a kill after the move, an erase that failed) is reported
// first.  An old log path that names the log itself is the log.
#include "rotation.h"
#include "datagram.h"
#include "log_file.h"
#include "program.h"
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    COMMAND_SIZE = 512, // move and erase command texts
    COMMAND_ARGS = 6,   // the longest command: mv -f -T -- log old_log
    LINE_PIECE = 512,   // a log line as the report reads it: at most 511 bytes and a NUL
    READ_CHUNK = 4096,  // bytes read at a time when looking for a date
    KEPT_SIZE = COMMAND_SIZE + DATE_SIZE + 16, // "old_log.yyyy-mm-dd.N"
    KEEP_TRIES = 1000,                         // dated names tried for a kept log
};

static const char MV_PATH[] = "/bin/mv";
static const char RM_PATH[] = "/bin/rm";

// A command run without the shell: its text for messages and its arguments.
struct command {
    char text[COMMAND_SIZE];
    const char *argv[COMMAND_ARGS + 1]; // and the closing NULL
};

static const char *log_file, *old_log;
static const rotation_hooks *hooks;
static command move_cmd, erase_cmd;
static pid_t report_child;          // 0: none running
static char report_date[DATE_SIZE]; // the day the running report is of

static int is_the_log(const struct stat *old);

// Builds the move and erase commands once.  They run without the shell, so
// the paths reach mv and rm unchanged ("--" keeps a path that begins with
// "-" from reading as an option); their texts are what error messages show
// and must fit their buffers.  The move never puts the log inside a
// directory of the old log's name (-T): that would fail the report and let
// the next move replace the day unreported; the move fails instead.
static void build_commands(void)
{
    int move_len = snprintf(move_cmd.text, sizeof move_cmd.text, "mv -f %s %s", log_file, old_log);
    int erase_len = snprintf(erase_cmd.text, sizeof erase_cmd.text, "rm -f %s", old_log);
    if (move_len >= COMMAND_SIZE || erase_len >= COMMAND_SIZE)
        fail_with("log file paths too long: the move and erase commands take at most 511 "
                  "characters\n");
    const char *move_argv[] = {MV_PATH, "-f", "-T", "--", log_file, old_log, NULL};
    const char *erase_argv[] = {RM_PATH, "-f", "--", old_log, NULL};
    static_assert(sizeof move_argv <= sizeof move_cmd.argv, "COMMAND_ARGS holds the move");
    static_assert(sizeof erase_argv <= sizeof erase_cmd.argv, "COMMAND_ARGS holds the erase");
    memcpy(move_cmd.argv, move_argv, sizeof move_argv);
    memcpy(erase_cmd.argv, erase_argv, sizeof erase_argv);
}

// Runs a command and waits for it: its wait status.  Failing to start it
// at all ends the daemon.
static int run_command(const command *cmd, const char *failure)
{
    pid_t pid = fork();
    if (pid == 0) {
        hooks->in_child();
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
// file that the next move reports first.
static void run_erase(void)
{
    run_command(&erase_cmd, "erase command failed\n");
}

// Moves the log to the old log name; -1, with the reason on standard
// error, when the old log could not be made and the log is still there
// (mv's own message names the system's reason before ours).  The move
// never replaces an old log: one still there when it is due (no file,
// or a day that could be neither reported nor kept) is its day's only
// copy, and the log stays where it is instead.
static int run_move(void)
{
    struct stat st;
    if (lstat(old_log, &st) == 0 && !is_the_log(&st)) {
        fprintf(stderr, "can't move log file: %s is still there, its report not ended\n", old_log);
        return -1;
    }
    int status = run_command(&move_cmd, "move command failed\n");
    if (status == 0 && lstat(log_file, &st) != 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fprintf(stderr, "can't move log file: mv ended with status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        fprintf(stderr, "can't move log file: mv killed by signal %d\n", WTERMSIG(status));
    else
        fputs("can't move log file: it is still in place\n", stderr);
    return -1;
}

// Gives the old log of a day whose report failed a name of its own beside
// it, "old_log.yyyy-mm-dd" (with ".1", ".2", ... while that is taken), never
// replacing a file: it is the day's only copy, and neither the erase nor
// the next move may take it.
static void keep_old_log(const char *date)
{
    char kept[KEPT_SIZE];
    for (int i = 0; i < KEEP_TRIES; ++i) {
        if (i == 0)
            snprintf(kept, sizeof kept, "%s.%s", old_log, date);
        else
            snprintf(kept, sizeof kept, "%s.%s.%d", old_log, date, i);
        if (renameat2(AT_FDCWD, old_log, AT_FDCWD, kept, RENAME_NOREPLACE) == 0) {
            fprintf(stderr, "log file of %s kept as %s\n", date, kept);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    fprintf(stderr, "can't keep log file %s: %s\n", old_log, strerror(errno));
}

// Collects the report child, blocking or not; returns 1 if it has ended.
// The old log is erased once its report has been printed, and kept when
// the report failed.  *ok tells which.
static int reap_report_child(int options, int *ok)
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
        keep_old_log(report_date);
    }
    return 1;
}

// Waits for a running report child and settles its old log; 0 when there
// was none or its report was printed, -1 when it failed.  The signals are
// blocked, so none can slip in between the look at the child and the wait.
int report_wait(void)
{
    if (!report_child)
        return 0;
    sigset_t wake = *hooks->stop_signals;
    sigaddset(&wake, SIGCHLD);
    int ok;
    while (!reap_report_child(WNOHANG, &ok)) {
        int sig = sigwaitinfo(&wake, NULL);
        if (sig > 0 && sig != SIGCHLD)
            hooks->on_stop_signal(sig);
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
static int start_report_child(const char *date, const char *day)
{
    fflush(stdout);
    warn_if_output_failed();
    pid_t pid = fork();
    if (pid == 0) {
        hooks->in_child();
        __fpurge(stdout);
        child_exit_with_output(process_logfile_dates(old_log, date) == 0 ? 0 : 1);
    }
    if (pid < 0) {
        perror("fork");
        keep_old_log(day);
        return -1;
    }
    report_child = pid;
    snprintf(report_date, sizeof report_date, "%s", day);
    return 0;
}

// Whether the old log path names the log itself: "-l log -o ./log" passes
// the check of the texts, and a hard link does too.  That file is the live
// log, never a left-over old log.
static int is_the_log(const struct stat *old)
{
    struct stat st;
    int rc = log_is_open() ? log_stat(&st) : stat(log_file, &st);
    return rc == 0 && st.st_dev == old->st_dev && st.st_ino == old->st_ino;
}

// Whether a left-over old log is there: a regular file at the old log path
// that is not the log.  The modification time is put in *mtime.
static int old_log_left(time_t *mtime)
{
    struct stat st;
    if (lstat(old_log, &st) != 0 || !S_ISREG(st.st_mode) || is_the_log(&st))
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
// first valid date in it, or else the day it was last written.  Read in
// pieces of at most 511 bytes as the report reads lines, so that the date
// is one the report would see; not through the report's reader, which
// ends the process when it cannot have its block, as the daemon must not.
static void kept_date(const char *path, time_t mtime, const char *today, char *date)
{
    char chunk[READ_CHUNK], line[LINE_PIECE];
    size_t len = 0;
    int found = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    ssize_t n = 0;
    while (!found && fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n')
                line[len++] = chunk[i];
            if (chunk[i] == '\n' || len == LINE_PIECE - 1) {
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
        snprintf(date, DATE_SIZE, "%s", today);
}

// An old log found at start is a finished day whose report has not ended
// well: the daemon or its report was killed, or the power failed, after
// the move.  It is reported now as a rotation would report it, with the
// days it holds, and the next move waits for that report to end.
void report_left_old_log(const char *today)
{
    time_t mtime;
    if (!old_log_left(&mtime))
        return;
    char day[DATE_SIZE];
    kept_date(old_log, mtime, today, day);
    start_report_child(NULL, day);
}

// An old log still there when no report runs (an erase that failed, a copy
// put back while the daemon runs) is a day not yet reported: before the
// move it is reported, and erased, or kept under its dated name when that
// report fails, so that the move neither replaces it nor waits for a
// report that is not running.  -1 when its report failed.
static int report_stray_old_log(const char *today)
{
    time_t mtime;
    if (report_child || !old_log_left(&mtime))
        return 0;
    char day[DATE_SIZE];
    kept_date(old_log, mtime, today, day);
    if (start_report_child(NULL, day) != 0)
        return -1;
    return report_wait();
}

// Moves the finished day's log aside, starts its report in a child, and
// opens a fresh log.  The previous report is waited for first, while the
// log is still open and written out.  A log that could not be moved is
// kept and appended to; the report after the next move covers its days.
void rotate(const char *finished_day, const char *today)
{
    log_flush();
    report_wait();
    report_stray_old_log(today);
    log_close();
    if (run_move() != 0) {
        if (log_open(log_file, 0) != 0)
            fail_with("can't re-open log file\n");
        return;
    }
    start_report_child(finished_day, finished_day);
    if (log_open(log_file, 1) != 0)
        fail_with("can't re-open log file\n");
}

void rotation_setup(const char *log, const char *old, const rotation_hooks *h)
{
    log_file = log;
    old_log = old;
    hooks = h;
    build_commands();
}

int report_running(void)
{
    return report_child != 0;
}

void report_check(void)
{
    int ok;
    if (report_child)
        reap_report_child(WNOHANG, &ok);
}

int rotation_stop(const char *today)
{
    report_wait();
    int status = report_stray_old_log(today);
    if (run_move() != 0 || start_report_child(today, today) != 0 || report_wait() != 0)
        status = -1;
    return status;
}
