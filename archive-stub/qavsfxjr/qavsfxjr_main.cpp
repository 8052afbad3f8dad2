// qavsfxjr: unpacks the archive appended to its own executable.
//
// Usage: qavsfxjr [-o] [-n] [-t] [DIR/]
//   -o  replace existing files    -n  skip existing files without failing
//   -t  test only: decode and check every entry, write nothing
//   DIR/ a target directory (ending in '/', '\' or ':') put before each name
// Without arguments, options may come from the archive comment after "))".
//
// Everything goes to standard output, each line ended by CR LF. Exit status:
// 0 all well, 1 own file unreadable or interrupted, 2 any fatal stop, an
// entry that failed, or an existing file skipped without -n.
#include "qavsfxjr.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static void on_interrupt(int)
{
    put_text("Ctl Break!\n");
    cleanup_at_exit();
    _exit(1);
}

int main(int argc, char **argv)
{
    // A reader that went away is a failed write of standard output, reported
    // and ended like a full disk there, from the banner on; a file-size limit
    // is a short write of the output file, a full disk there, whose partial
    // file is removed.
    static struct sigaction action; // static: no stack guard for main
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGXFSZ, &action, nullptr);
    reset_extraction();
    extraction.argument_count = argc;
    // Only the last argument's verdict is kept: every argument still takes
    // effect as it is parsed, and archives made for this stub rely on "-t -x"
    // being refused while "-x -t" tests, so an earlier rejection is
    // deliberately forgotten.
    int verdict = 0;
    for (int i = 1; i < argc; i++)
        verdict = parse_argument(argv[i]);
    put_text("QAVSFXJR 3.10 - QAV Archive Self-Extractor.\n");
    put_line_end();
    if (verdict)
        fatal_stop("Bad parameter");
    crc32_init_table();
    locate_own_file(argc > 0 ? argv[0] : "qavsfxjr");
    atexit(cleanup_at_exit);
    // Ending by any other signal (a plain kill, the terminal going away, a
    // quit, a timer) must not leave a partly written file either: it is
    // removed and the run ends as the signal would end it, saying nothing,
    // since the output may be what is gone. A signal the caller ignores
    // stays ignored.
    catch_ending_signals(end_by_signal);
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    process_archive();
    if (extraction.error_count > 0)
        fatal_stop("Found error(s)!");
    return extraction.existing_count > 0 ? 2 : 0;
}
