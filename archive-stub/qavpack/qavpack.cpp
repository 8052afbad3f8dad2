// qavpack - packs files and directories into a QAV archive, plain or behind
// the self-extracting stub.
//
// usage: qavpack [-0..-9] [-T N] [-S | -s STUB] [-c TEXT] -o OUTPUT PATH...
//
// Every PATH is checked and every directory walked before anything is
// written: a path that would extract outside the target directory (absolute,
// or with a '..' component) stops the run with nothing written. Inside a
// walked directory, what cannot be packed (a dangling symbolic link, a pipe,
// a socket, a device) is passed over with a warning, and the run ends with
// status 1 once the archive is written. The archive is written to a
// temporary file beside OUTPUT and renamed onto it once the run has
// succeeded, so that a failed, interrupted or killed run leaves the old
// OUTPUT as it was; an OUTPUT that is not a regular file is refused. A file
// that changes while it is read fails the run rather than give an entry that
// is none of its versions. With SOURCE_DATE_EPOCH set, the same files give
// the same archive on any day.
//
// Files are compressed on every core: whole files side by side, and a large
// file in pieces, each given the window of bytes before it, whose streams
// are joined bit to bit. The pieces do not depend on the number of threads,
// so neither does the archive.
#include "qavpack_archive.h"
#include "qavpack_inspect.h"
#include "qavpack_output.h"
#include "qavpack_read.h"
#include "qavpack_run.h"

#include <csignal>
#include <cstdlib>
#include <getopt.h>
#include <new>

namespace
{

using namespace qavpack;

constexpr int exit_failure = 1; // also: written, but something was passed over
constexpr int exit_usage = 2;

const char usage_text[] =
    "usage: qavpack [-0..-9] [-T N] [-S | -s STUB] [-c TEXT] [-v] -o OUTPUT PATH...\n"
    "       qavpack -l | -t [-s STUB] [-a] ARCHIVE\n"
    "       qavpack -x [-d DIR] ARCHIVE\n";

const char help_text[] =
    "Packs files and directories into a QAV archive, or a self-extracting file.\n"
    "\n"
    "  -o OUTPUT     the file to write (required)\n"
    "  -S, --sfx     put the stub installed with qavpack (qavsfxjr) first\n"
    "  -s STUB       put the program STUB first instead\n"
    "  -c TEXT       the archive comment; \"))OPTIONS}\" passes options to the stub\n"
    "  -0            store without compression\n"
    "  -1 .. -9      compression effort, fastest to smallest (default -6)\n"
    "  -T, --threads N  compress on N threads (default: every core)\n"
    "  -v            show each entry as it is packed, and a summary\n"
    "  -l ARCHIVE    list the entries of an archive or self-extracting file, after\n"
    "                what its program part is: the stub (or -s STUB) or not\n"
    "  -t ARCHIVE    test every entry's data against its CRC-32, and that what\n"
    "                running it runs is the stub (status 3 if not)\n"
    "  -a, --any-program  with -t: pass whatever the program part is\n"
    "  -x ARCHIVE    extract, into DIR with -d DIR, as the stub would\n"
    "  -h, --help    show this help\n"
    "      --version show the version\n";

// The comment is shown by the extractor just before its first line of
// progress, so it is given a line end of its own. The limit counts what is
// stored, that line end included.
std::string comment_text(const char *arg)
{
    std::string text = arg;
    bool added = !text.empty() && text.back() != '\n';
    if (added)
        text += '\n';
    if (text.size() > static_cast<size_t>(comment_max))
        fail("comment", std::to_string(text.size()) + " characters" +
                            (added ? " with the line feed added" : "") + ", more than the " +
                            std::to_string(comment_max) + " the stub keeps");
    return text;
}

[[noreturn]] void usage()
{
    std::fputs(usage_text, stderr);
    std::exit(exit_usage);
}

// Prints to standard output and ends the run; output that cannot be
// written (a full disk, a closed pipe) is a failure.
[[noreturn]] void print_and_exit(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qavpack: standard output: %s\n", std::strerror(errno));
        std::exit(exit_failure);
    }
    std::exit(0);
}

// What getopt would say of an unknown option or a missing argument, with
// the option's bytes shown escaped; then the usage.
[[noreturn]] void bad_option(const char *arg)
{
    bool is_long = std::strncmp(arg, "--", 2) == 0;
    std::string option =
        optopt != 0 && !is_long ? std::string("-") + static_cast<char>(optopt) : arg;
    const char *why = is_long                                       ? "bad option"
                      : optopt != 0 && std::strchr("cdosT", optopt) ? "option requires an argument"
                                                                    : "unknown option";
    std::fprintf(stderr, "qavpack: %s: %s\n", shown(option).c_str(), why);
    usage();
}

int thread_count(const char *arg)
{
    char *end;
    errno = 0;
    long n = std::strtol(arg, &end, 10);
    if (errno != 0 || end == arg || *end != '\0' || n < 0 || n > threads_max) {
        std::fprintf(stderr, "qavpack: -T: not a number of threads from 0 to %d: %s\n", threads_max,
                     shown(arg).c_str());
        usage();
    }
    return static_cast<int>(n);
}

// SOURCE_DATE_EPOCH, when set, is the time of the build the archive is made
// for: the archive's own time, and the latest time an entry may carry, so
// that the same files give the same archive on any later day.
std::optional<uint32_t> source_date_epoch()
{
    const char *value = std::getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr)
        return std::nullopt;
    char *end;
    errno = 0;
    unsigned long long seconds = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || seconds > UINT32_MAX)
        fail("SOURCE_DATE_EPOCH",
             std::string("not a time in seconds from 1970 to 2106: ") + shown(value));
    return static_cast<uint32_t>(seconds);
}

options parse_options(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"sfx", no_argument, nullptr, 'S'},           {"any-program", no_argument, nullptr, 'a'},
        {"threads", required_argument, nullptr, 'T'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
    };
    options o;
    int c;
    opterr = 0; // complaints are made here, with the option shown escaped
    while ((c = getopt_long(argc, argv, "0123456789ac:d:hlo:s:ST:tvx", long_options, nullptr)) !=
           -1) {
        if (c >= '0' && c <= '9')
            o.level = c - '0';
        else if (c == 'c')
            o.comment = comment_text(optarg);
        else if (c == 'o')
            o.output = optarg;
        else if (c == 's')
            o.stub = optarg, o.installed_stub = false;
        else if (c == 'S')
            o.stub.clear(), o.installed_stub = true;
        else if (c == 'T')
            o.threads = thread_count(optarg);
        else if (c == 'v')
            o.verbose = true;
        else if (c == 'a')
            o.any_program = true;
        else if (c == 'l')
            o.inspect = inspect_mode::list;
        else if (c == 't')
            o.inspect = inspect_mode::test;
        else if (c == 'x')
            o.inspect = inspect_mode::extract;
        else if (c == 'd')
            o.inspect_dir = optarg;
        else if (c == 'h')
            print_and_exit(std::string(usage_text) + help_text);
        else if (c == 'V')
            print_and_exit("qavpack (syskit) " SYSKIT_VERSION "\n");
        else
            bad_option(argv[optind - 1]);
    }
    if (o.inspect) {
        // One archive; nothing of packing, and a directory only to extract.
        // -s names the stub that -l and -t hold the program part against.
        bool extract = *o.inspect == inspect_mode::extract;
        if (argc - optind != 1 || !o.output.empty() || (extract && !o.stub.empty()) ||
            o.installed_stub || (!o.inspect_dir.empty() && !extract) ||
            (o.any_program && *o.inspect != inspect_mode::test))
            usage();
        o.paths.assign(argv + optind, argv + argc);
        return o;
    }
    if (o.output.empty() || optind >= argc || !o.inspect_dir.empty() || o.any_program)
        usage();
    o.paths.assign(argv + optind, argv + argc);
    o.epoch = source_date_epoch();
    return o;
}

// Every signal whose default action ends the process removes the temporary
// archive first (SIGKILL cannot be caught; the old output stays all the
// same). Signals ignored at start (as in a background job) stay ignored.
void catch_fatal_signals()
{
    static const int fatal[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
        SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
    };
    auto take = [](int sig) {
        if (signal(sig, on_fatal_signal) == SIG_IGN)
            signal(sig, SIG_IGN);
    };
    for (int sig : fatal)
        take(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take(sig);
}

} // namespace

int main(int argc, char **argv)
{
    // A file-size limit makes a write fail with EFBIG, which takes the path
    // of a full disk (the partial output removed), instead of killing the
    // run and leaving it behind.
    signal(SIGXFSZ, SIG_IGN);
    try {
        options o = parse_options(argc, argv);
        if (o.inspect)
            return inspect_archive(*o.inspect, o.paths[0], o.inspect_dir,
                                   o.stub.empty() ? installed_stub() : o.stub, o.any_program);
        catch_fatal_signals();
        if (pack(o))
            return exit_failure;
    } catch (const pack_error &e) {
        undo_output();
        std::fprintf(stderr, "qavpack: %s: %s\n", shown(e.what).c_str(), e.why.c_str());
        return exit_failure;
    } catch (const std::bad_alloc &) {
        undo_output();
        std::fputs("qavpack: out of memory\n", stderr);
        return exit_failure;
    }
    return 0;
}
