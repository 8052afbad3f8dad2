/*
 * optella-setup - switch entries of the selection database between
 * automatic and manual mode.
 *
 * Usage: optella-setup [-hvVL] [-c CONFIG] -a|-m CANDIDATE name ...
 *
 * Automatic mode (-a) lets the candidate of highest priority win; manual
 * mode (-m) fixes one entry on the candidate given.  Only the database
 * changes, under its exclusive lock (or none with -L); the links follow
 * when optella-update runs, which every run that gets through its names
 * reminds the user of.  A slave put into manual mode leaves its master, so
 * that takes a confirmation matched against the locale's yes-expression.
 */
#include "program.h"

#include <optella.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <string>

#include <getopt.h>
#include <langinfo.h>

namespace
{

// regcomp flags of the yes-expression: REG_ICASE | REG_NOSUB, and a
// pattern that does not compile is an error.
const int setup_yes_flags = 10;
const int setup_yes_strict = 1;
static_assert(setup_yes_flags == (REG_ICASE | REG_NOSUB));

const char setup_usage_text[] =
    "usage:optella-setup [-hvVamcL] [--help] [--version] [--...] [optella...]\n"
    "  -h, --help                   display help screen\n"
    "  -v, --version                display version information\n"
    "  -V, --verbose                verbose output\n"
    "  -c, --config  [name]   use name as an optella config file\n"
    "  -m, --manual  [curr-candidate]  switch to manual mode, setup current candidate as "
    "curr-candidate\n"
    "  -a, --auto     switch to auto mode, action by default \n"
    "  -L, --no-lock \t\t  don't lock database (for debug purposes) \n"
    "note: you can setup only one alternative into manual mode \n";

const option setup_long_options[] = {
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
    {"verbose", no_argument, nullptr, 'V'},      {"config", required_argument, nullptr, 'c'},
    {"manual", required_argument, nullptr, 'm'}, {"auto", no_argument, nullptr, 'a'},
    {"no-lock", no_argument, nullptr, 'L'},      {nullptr, 0, nullptr, 0},
};

enum setup_mode { mode_none, mode_auto, mode_manual };

struct setup_options {
    setup_mode mode = mode_none;
    std::string candidate;
    bool verbose = false;
    Kelp::FileLock::access_mode access = Kelp::FileLock::exclusive_lock;
    std::string config = selection_default_config;
};

// Reads the options one at a time, as they come.  Returns -1 to go on, or
// the exit status of a run that ends here.
int setup_parse_options(int argc, char **argv, setup_options &opt)
{
    int c;
    while ((c = getopt_long(argc, argv, "hvVc:m:La", setup_long_options, nullptr)) != -1) {
        if (selection_help_or_version(c, "optella-setup", setup_usage_text))
            return 0;
        switch (c) {
        case 'V':
            opt.verbose = true;
            break;
        case 'c':
            opt.config = optarg;
            break;
        case 'L':
            opt.access = Kelp::FileLock::no_lock;
            break;
        case 'a':
        case 'm':
            if (opt.mode == (c == 'a' ? mode_manual : mode_auto)) {
                fputs("you cannot set both auto and manual mode for alternative\n", stderr);
                return 1;
            }
            opt.mode = c == 'a' ? mode_auto : mode_manual;
            if (c == 'm')
                opt.candidate = optarg;
            break;
        default:
            fputs(setup_usage_text, stdout);
            return 1;
        }
    }
    if (opt.mode == mode_none) {
        fputs("You've forgot to select a mode for alternative (manual or auto)\n", stderr);
        return 1;
    }
    return -1;
}

// The longest answer to the confirmation question that is read: a longer
// one, which may never end, is not read on and counts as no.
const size_t setup_longest_answer = 4096;

// One word from standard input into word: white space before it skipped, up
// to the next white space; empty at end of input.  False when the word is
// longer than setup_longest_answer.
bool setup_read_word(std::string &word)
{
    int c;
    while ((c = getchar()) != EOF && isspace(c)) {
    }
    for (; c != EOF && !isspace(c); c = getchar()) {
        if (word.size() == setup_longest_answer)
            return false;
        word += static_cast<char>(c);
    }
    return true;
}

// The confirmation for a slave in manual mode; false when the answer is no.
bool setup_confirm_slave(Kelp::RegularExpr &yes)
{
    fputs("You tried to switch into manual mode slave alternative. Are you sure? (y/n):", stdout);
    fflush(stdout);
    std::string word;
    return setup_read_word(word) && !(word != yes);
}

int setup_run(int argc, char **argv)
{
    setlocale(LC_MESSAGES, "");
    setup_options opt;
    int status = setup_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    status = 0;
    const bool manual = opt.mode == mode_manual;

    OptellaStorage storage(selection_database_directory(opt.config), opt.access);
    storage.parse();

    if (opt.verbose) {
        printf("mode is: %s\n", manual ? "manual" : "auto");
        if (manual)
            printf("current is: %s\n", opt.candidate.c_str());
    }
    for (int i = optind; i < argc; ++i) {
        auto found = storage.entries.find(argv[i]);
        if (found == storage.entries.end()) {
            fprintf(stderr, "%s not under alternative control\n", argv[i]);
            status = 1;
            continue;
        }
        Alternative *existing = found->second;
        Kelp::RegularExpr yes(nl_langinfo(YESEXPR), setup_yes_flags, setup_yes_strict);
        if (manual && existing->parent && !setup_confirm_slave(yes)) {
            fputs("Canceled\n", stderr);
            return 1;
        }
        Alternative wanted(existing->name());
        if (manual)
            wanted.set_current(opt.candidate);
        // An empty candidate (-m '') is automatic mode to the library.
        if (!storage.setup(existing, &wanted)) {
            fputs("optella database unchanged\n", stderr);
            status = 1;
        }
        if (manual) {
            // Manual mode changes one entry per run: the first one present.
            if (opt.verbose)
                printf("can setup in manual mode only one alternative per execution ... "
                       "exiting\n");
            break;
        }
    }
    printf("don't forget to run \"optella-update\" to apply changes\n");
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-setup", setup_run, argc, argv);
}
