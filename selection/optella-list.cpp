/*
 * optella-list - show the selection database.
 *
 * Usage: optella-list [-hvaSsdCD] [-c CONFIG] [name ...]
 *
 * Lists the names of all entries (-a: masters, -a -S: masters and slaves)
 * or the entries named, each optionally followed by a block of details
 * (-s).  It only reads: the database is opened for reading (a shared lock)
 * and never changed.  Listings go to standard output, complaints to
 * standard error, the usage text always to standard output.
 */
#include "program.h"

#include <optella.h>

#include <cstdio>
#include <string>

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

// The details block printed under an entry's name.
void list_details(const list_options &opt, const Alternative &alt)
{
    if (opt.with_deps) {
        printf("\tparent: %s\n", alt.parent ? alt.parent->name().c_str() : "nil");
        if (!alt.slaves.empty())
            printf("\tslaves:\n");
        for (const auto &slave : alt.slaves)
            printf("\t\t --> %s\n", slave.first.c_str());
    }
    printf("\tstatus: %s\n", alt.parent ? "slave" : "master");
    printf("\tmode: %s\n", alt.current().empty() ? "auto" : "manual");
    printf("\tpoints to: %s\n", alt.points_to().c_str());
    if (opt.with_candidates) {
        if (!alt.candidates.empty())
            printf("\t\tcandidates:\n");
        for (const auto &c : alt.candidates)
            printf("\t\t%d : %s\n", static_cast<int>(c.second->priority), c.first.c_str());
    }
}

void list_entry(const list_options &opt, const std::string &name, const Alternative &alt)
{
    printf("%s\n", name.c_str());
    if (opt.show)
        list_details(opt, alt);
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

int list_run(int argc, char **argv)
{
    list_options opt;
    int status = list_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    status = 0;

    OptellaStorage storage(selection_database_directory(opt.config), Kelp::FileLock::shared_lock);
    storage.parse();

    if (opt.all) {
        for (const auto &[name, alt] : storage.entries)
            if (!alt->parent || opt.with_slaves)
                list_entry(opt, name, *alt);
        return status;
    }
    if (optind >= argc) {
        fputs("you should type alternative items you want to see\n", stderr);
        fputs("or use '-a' switch to see all optella\n", stderr);
        return 1;
    }
    for (int i = optind; i < argc; ++i) {
        auto found = storage.entries.find(argv[i]);
        if (found == storage.entries.end()) {
            fprintf(stderr, "%s -  not under alternative control\n", argv[i]);
            status = 1;
            continue;
        }
        list_entry(opt, argv[i], *found->second);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-list", list_run, argc, argv);
}
