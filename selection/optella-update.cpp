/*
 * optella-update - bring the symbolic links in line with the selection
 * database.
 *
 * Usage: optella-update [-hvnVf] [-c CONFIG]
 *
 * Under the database's exclusive lock, each entry's link is brought in line
 * with the database (apply.cpp says how): the chosen candidate in manual
 * mode, otherwise the existing candidate of highest priority, and for a
 * slave the candidate that goes with its master's.  An entry without
 * candidates is left alone.  A link that points elsewhere than at one of
 * the entry's candidates is taken over only with -f; whatever is at the
 * link's path and is not a symbolic link is never replaced, and the link's
 * directory is never reached through a symbolic link that another user
 * controls (see links.h).
 */
#include "program.h"
#include "apply.h"
#include "checks.h"
#include "links.h"

#include <optella.h>

#include <cstdio>
#include <map>
#include <string>

#include <getopt.h>

namespace
{

const char update_usage_text[] = "usage:optella-update [-hvnVf] [-c config]\n"
                                 "  -h, --help             display help screen\n"
                                 "  -v, --version          display version information\n"
                                 "  -c, --config  [name]   use name as an optella config file\n"
                                 "  -n, --dry-run          show what would change, change nothing\n"
                                 "  -V, --verbose          show each change\n"
                                 "  -f, --force            take over links that point elsewhere\n";

const option update_long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"config", required_argument, nullptr, 'c'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'V'},
    {"force", no_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

struct update_options : apply_options {
    std::string config = selection_default_config;
};

// Returns -1 to go on, or the exit status of a run that ends here.
int update_parse_options(int argc, char **argv, update_options &opt)
{
    opt.program = "optella-update";
    int c;
    while ((c = getopt_long(argc, argv, "hvc:nVf", update_long_options, nullptr)) != -1) {
        if (selection_help_or_version(c, "optella-update", update_usage_text))
            return 0;
        switch (c) {
        case 'c':
            opt.config = optarg;
            break;
        case 'n':
            opt.dry_run = true;
            break;
        case 'V':
            opt.verbose = true;
            break;
        case 'f':
            opt.force = true;
            break;
        default:
            fputs(update_usage_text, stdout);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "optella-update: unexpected argument \"%s\"\n", argv[optind]);
        fputs(update_usage_text, stdout);
        return 1;
    }
    return -1;
}

// Reports the paths of the entry that an older version wrote in shapes no
// longer accepted (see checks.h).  Returns 0 when there are none, 1 when
// there are and the link can still be brought in line, 2 when it is to
// be left alone.
int update_old_shapes(const Alternative &alt)
{
    int found = 0;
    auto report = [&](const std::string &what, const std::string &path) {
        if (const char *fault = selection_io::path_shape_fault(path)) {
            fprintf(stderr, "optella-update: %s: %s %s %s, which is no longer accepted%s\n",
                    alt.name().c_str(), what.c_str(), path.c_str(), fault,
                    what == "link" && selection_io::path_unplaceable(path) ? ": left alone" : "");
            found = 1;
        }
    };
    report("link", alt.link());
    for (const auto &[path, candidate] : alt.candidates) {
        report("candidate", path);
        if (!candidate->master.empty())
            report("candidate " + path + " goes with", candidate->master);
    }
    return selection_io::path_unplaceable(alt.link()) ? 2 : found;
}

int update_run(int argc, char **argv)
{
    update_options opt;
    int status = update_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    status = 0;

    OptellaStorage storage(selection_database_directory(opt.config),
                           opt.dry_run ? Kelp::FileLock::shared_lock
                                       : Kelp::FileLock::exclusive_lock);
    storage.parse();
    // Manual choices that are no longer candidates go back to automatic
    // mode, all in one rewrite, stored before any link follows them.
    bool reset = false;
    for (auto &[name, alt] : storage.entries)
        reset |= apply_reset_stale(opt, storage, *alt);
    if (reset)
        storage.store();
    // One link, however spelt, is brought in line for one entry only: two
    // would turn it to and fro on every run.
    std::map<std::string, const Alternative *> managing;
    for (auto &[name, alt] : storage.entries) {
        if (alt->candidates.empty())
            continue;
        auto [first, fresh] = managing.emplace(link_identity(alt->link()), alt);
        if (!fresh) {
            fprintf(stderr, "optella-update: %s: %s: also the link of %s (as %s), left to it\n",
                    alt->link().c_str(), name.c_str(), first->second->name().c_str(),
                    first->second->link().c_str());
            status = 1;
            continue;
        }
        const int old_shapes = update_old_shapes(*alt);
        if (old_shapes != 0)
            status = 1;
        if (old_shapes == 2)
            continue;
        if (apply_entry(opt, *alt) != 0)
            status = 1;
    }
    return status | apply_finish(opt);
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-update", update_run, argc, argv);
}
