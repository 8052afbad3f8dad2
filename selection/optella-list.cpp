/*
 * optella-list - show the selection database.
 *
 * Usage: optella-list [-hvaSsdCD] [-c CONFIG] [name ...]
 *
 * Lists the names of all entries (-a: masters, -a -S: masters and slaves)
 * or the entries named, each optionally followed by a block of details
 * (-s).  It only reads: the database is opened for reading (a shared lock)
 * and never changed, and the lock is released before anything is printed.  Listings go to standard
 * output, complaints to standard error, the usage text always to standard output.
 */
#include "program.h"
#include "checks.h"

#include <optella.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <getopt.h>

namespace
{

const char list_usage_text[] =
    "usage:optella-list [-hvaSsP] [--help] [--version] [optella...]\n"
    "  -h, --help             display help screen\n"
    "  -v, --version          display version information\n"
    "  -c, --config  [name]   use name as an optella config file\n"
    "  -a, --all\t\tlist all possible optella (only masters)\n"
    "  -S, --with-slaves\tlist all possible optella with slaves (only with -a option)\n"
    "  -d, --display      synonim to \"-s\" option name from old optella\n"
    "  -s, --show\t\tshow information of alternative(s)\n"
    "  -C, --with-candidates show with possible candidates (only with -s option)\n"
    "  -D, --with-deps    show dependency (master-slave) information (only with -s option)\n";

const option list_long_options[] = {
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
    {"config", required_argument, nullptr, 'c'}, {"all", no_argument, nullptr, 'a'},
    {"with-slaves", no_argument, nullptr, 'S'},  {"show", no_argument, nullptr, 's'},
    {"display", no_argument, nullptr, 'd'},      {"with-candidates", no_argument, nullptr, 'C'},
    {"with-deps", no_argument, nullptr, 'D'},    {nullptr, 0, nullptr, 0},
};

struct list_options {
    bool show = false;
    bool all = false;
    bool with_slaves = false;
    bool with_candidates = false;
    bool with_deps = false;
    std::string config = selection_default_config;
};

// What the run prints, gathered while the database is locked and written
// once the lock is released: a reader whose output is held up (a pager
// that waits, a full pipe) must not keep the writers out.  The names and
// paths are shown with their control characters escaped, as the database
// directory may be one that others can write.
struct list_output {
    // The order of the two streams, as a terminal would show them: each
    // piece of text and whether it goes to standard error.
    std::vector<std::pair<bool, std::string>> pieces;
    void print(bool to_err, const std::string &text)
    {
        pieces.push_back({to_err, text});
    }
};

std::string list_shown(const std::string &text)
{
    return selection_io::shown(text);
}

// The details block printed under an entry's name.
void list_details(const list_options &opt, const Alternative &alt, list_output &o)
{
    std::string block;
    if (opt.with_deps) {
        block += "\tparent: " + (alt.parent ? list_shown(alt.parent->name()) : "nil") + "\n";
        if (!alt.slaves.empty())
            block += "\tslaves:\n";
        for (const auto &slave : alt.slaves)
            block += "\t\t --> " + list_shown(slave.first) + "\n";
    }
    block += std::string("\tstatus: ") + (alt.parent ? "slave" : "master") + "\n";
    block += std::string("\tmode: ") + (alt.current().empty() ? "auto" : "manual") + "\n";
    block += "\tpoints to: " + list_shown(alt.points_to()) + "\n";
    if (opt.with_candidates) {
        if (!alt.candidates.empty())
            block += "\t\tcandidates:\n";
        for (const auto &c : alt.candidates)
            block +=
                "\t\t" + std::to_string(c.second->priority) + " : " + list_shown(c.first) + "\n";
    }
    o.print(false, block);
}

void list_entry(const list_options &opt, const std::string &name, const Alternative &alt,
                list_output &o)
{
    o.print(false, list_shown(name) + "\n");
    if (opt.show)
        list_details(opt, alt, o);
}

// Reads the options one at a time, as they come.  Returns -1 to go on, or
// the exit status of a run that ends here.
int list_parse_options(int argc, char **argv, list_options &opt)
{
    int c;
    while ((c = getopt_long(argc, argv, "hvaSsdCDfc:", list_long_options, nullptr)) != -1) {
        if (selection_help_or_version(c, "optella-list", list_usage_text))
            return 0;
        switch (c) {
        case 'c':
            opt.config = optarg;
            break;
        case 'a':
            opt.all = true;
            break;
        case 'S':
            if (!opt.all) {
                fputs("you can use this option only with --all\n", stderr);
                fputs(list_usage_text, stdout);
                return 1;
            }
            opt.with_slaves = true;
            break;
        case 's':
        case 'd':
            opt.show = true;
            break;
        case 'C':
        case 'D':
            if (!opt.show) {
                fputs("you can use this option only with --show\n", stderr);
                fputs(list_usage_text, stdout);
                return 1;
            }
            (c == 'C' ? opt.with_candidates : opt.with_deps) = true;
            break;
        default: // -f, which does nothing, and whatever the parser rejected
            fputs(list_usage_text, stdout);
            return 1;
        }
    }
    return -1;
}

// Gathers what the run prints from the database; returns the status.
int list_gather(const list_options &opt, int argc, char **argv, list_output &o)
{
    OptellaStorage storage(selection_database_directory(opt.config), Kelp::FileLock::shared_lock);
    storage.parse();
    if (opt.all) {
        for (const auto &[name, alt] : storage.entries)
            if (!alt->parent || opt.with_slaves)
                list_entry(opt, name, *alt, o);
        return 0;
    }
    if (optind >= argc) {
        o.print(true, "you should type alternative items you want to see\n"
                      "or use '-a' switch to see all optella\n");
        return 1;
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        auto found = storage.entries.find(argv[i]);
        if (found == storage.entries.end()) {
            o.print(true, list_shown(argv[i]) + " -  not under alternative control\n");
            status = 1;
            continue;
        }
        list_entry(opt, argv[i], *found->second, o);
    }
    return status;
}

int list_run(int argc, char **argv)
{
    list_options opt;
    int status = list_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    list_output o;
    status = list_gather(opt, argc, argv, o); // the lock is released on return
    for (const auto &[to_err, text] : o.pieces)
        fputs(text.c_str(), to_err ? stderr : stdout);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-list", list_run, argc, argv);
}
