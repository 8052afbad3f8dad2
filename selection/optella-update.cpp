/*
 * optella-update - bring the symbolic links in line with the selection
 * database.
 *
 * Usage: optella-update [-hvnV] [-c CONFIG]
 *
 * Under the database's exclusive lock, each entry's link is made to point
 * at its target: the chosen candidate in manual mode, otherwise the
 * candidate of highest priority (of equals, the first in byte order).  An
 * entry without candidates is left alone.  A link is replaced atomically: a
 * new symbolic link is made beside it and put in its place, so that the
 * name never goes missing.  Whatever is at the link's path and is not a
 * symbolic link is never replaced, and the link's directory is never
 * reached through a symbolic link that another user controls (see links.h).
 * A manual choice that is no longer a candidate is put back to automatic
 * mode, with a warning.
 */
#include "guard.h"
#include "links.h"

#include <optella.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char update_version[] = "0.1.0";
const char update_default_config[] = "/etc/optella/optella.xml";

const char update_usage_text[] = "usage:optella-update [-hvnV] [-c config]\n"
                                 "  -h, --help             display help screen\n"
                                 "  -v, --version          display version information\n"
                                 "  -c, --config  [name]   use name as an optella config file\n"
                                 "  -n, --dry-run          show what would change, change nothing\n"
                                 "  -V, --verbose          show each change\n";

const option update_long_options[] = {
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
    {"config", required_argument, nullptr, 'c'}, {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
};

struct update_options {
    bool dry_run = false;
    bool verbose = false;
    std::string config = update_default_config;
};

// Returns -1 to go on, or the exit status of a run that ends here.
int update_parse_options(int argc, char **argv, update_options &opt)
{
    int c;
    while ((c = getopt_long(argc, argv, "hvc:nV", update_long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            fputs(update_usage_text, stdout);
            return 0;
        case 'v':
            printf("optella-update v%s \n", update_version);
            return 0;
        case 'c':
            opt.config = optarg;
            break;
        case 'n':
            opt.dry_run = true;
            break;
        case 'V':
            opt.verbose = true;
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

// The candidate of highest priority; of equals the first in key order.
std::string update_best_candidate(const Alternative &alt)
{
    const std::string *best = nullptr;
    int32_t best_priority = 0;
    for (const auto &[path, candidate] : alt.candidates)
        if (!best || candidate->priority > best_priority) {
            best = &path;
            best_priority = candidate->priority;
        }
    return best ? *best : "";
}

int update_complain(const std::string &path, const char *what)
{
    fprintf(stderr, "optella-update: %s: %s: %s\n", path.c_str(), what, strerror(errno));
    return 1;
}

// Points one entry's link at target.  Returns 0, or 1 after a complaint.
int update_link(const update_options &opt, const Alternative &alt, const std::string &target)
{
    const std::string &link = alt.link();
    link_place place;
    std::string failed = link_open_place(link, place);
    if (!failed.empty()) {
        fprintf(stderr, "optella-update: %s: %s\n", link.c_str(), failed.c_str());
        return 1;
    }
    if (!opt.dry_run)
        link_remove_stale(place);
    struct stat st;
    bool existed = fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT)
        return update_complain(link, "cannot look at the link");
    if (existed && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "optella-update: %s: not a symbolic link, left alone\n", link.c_str());
        return 1;
    }
    std::string now;
    if (existed && link_read(place, now) && now == target)
        return 0;
    if (opt.dry_run) {
        printf("would link %s -> %s\n", link.c_str(), target.c_str());
        return 0;
    }
    failed = link_replace(place, target, existed);
    if (!failed.empty()) {
        fprintf(stderr, "optella-update: %s: %s\n", link.c_str(), failed.c_str());
        return 1;
    }
    if (fsync(place.dir) != 0) {
        size_t slash = link.rfind('/');
        return update_complain(slash == 0 ? "/" : link.substr(0, slash), "cannot sync");
    }
    if (opt.verbose)
        printf("%s -> %s\n", link.c_str(), target.c_str());
    return 0;
}

int update_entry(const update_options &opt, OptellaStorage &storage, Alternative &alt)
{
    if (alt.candidates.empty())
        return 0;
    std::string target = alt.current();
    if (!target.empty() && !alt.candidates.count(target)) {
        fprintf(stderr,
                "optella-update: %s: manual choice %s is no longer a candidate, "
                "falling back to automatic mode\n",
                alt.name().c_str(), target.c_str());
        target.clear();
        if (!opt.dry_run) {
            Alternative automatic(alt.name());
            storage.setup(&alt, &automatic);
        }
    }
    if (target.empty())
        target = update_best_candidate(alt);
    return update_link(opt, alt, target);
}

int update_run(int argc, char **argv)
{
    update_options opt;
    int status = update_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;
    status = 0;

    OptellaConfig config(opt.config);
    std::string directory = config.text("optella::directories::current");
    OptellaStorage storage(directory, opt.dry_run ? Kelp::FileLock::shared_lock
                                                  : Kelp::FileLock::exclusive_lock);
    storage.parse();
    for (auto &entry : storage.entries)
        if (update_entry(opt, storage, *entry.second) != 0)
            status = 1;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-update", update_run, argc, argv);
}
