// Bringing the symbolic links in line with the selection database.
//
// An entry's target: in manual mode its chosen candidate; in automatic mode
// the candidate of highest priority whose file exists (of equals, the first
// in byte order).  A slave in automatic mode follows its master: it points
// at its candidate that goes with the master's target, and has no link
// when it has none (a manual page of another program is worse than none).
// A manual choice whose file is missing leaves the link as it is, and so
// do the master's slaves: the administrator chose it, and may be about to
// install it.
//
// A link is only taken from where it points when that is a candidate of the
// entry: another tool's link stays the other tool's unless the caller
// forces it.  Links are reached and replaced as links.h says, never through
// another user's symbolic link, and removed by moving them aside first, so
// that what is removed is what was looked at.
#include "apply.h"

#include "fileio.h"
#include "links.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Names tried for a temporary link beside the real one before giving up.
const int apply_temporary_tries = 100;

enum apply_kind {
    apply_keep, // leave the link as it is
    apply_none, // no link
    apply_to,   // a link to target
};

struct apply_wanted {
    apply_kind kind;
    std::string target;
};

int apply_complain(const apply_options &opt, const std::string &path, const char *what)
{
    fprintf(stderr, "%s: %s: %s: %s\n", opt.program, path.c_str(), what, strerror(errno));
    return 1;
}

bool apply_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The existing candidate of highest priority; of equals the first in key
// order.  Null when no candidate's file exists.
const std::string *apply_best_existing(const Alternative &alt)
{
    const std::string *best = nullptr;
    int32_t best_priority = 0;
    for (const auto &[path, candidate] : alt.candidates)
        if ((!best || candidate->priority > best_priority) && apply_exists(path)) {
            best = &path;
            best_priority = candidate->priority;
        }
    return best;
}

// The entry's own choice, as a master or a slave in manual mode makes it.
// A manual choice that is not a candidate counts as automatic mode.
apply_wanted apply_own_choice(const Alternative &alt)
{
    const std::string &current = alt.current();
    if (!current.empty() && alt.candidates.count(current))
        return {apply_exists(current) ? apply_to : apply_keep, current};
    const std::string *best = apply_best_existing(alt);
    return best ? apply_wanted{apply_to, *best} : apply_wanted{apply_none, ""};
}

// The slave's candidate that goes with the master's candidate: the one that
// names it, or else one that names none and has its priority.
const std::string *apply_paired(const Alternative &slave, const Alternative &master,
                                const std::string &master_target)
{
    for (const auto &[path, candidate] : slave.candidates)
        if (candidate->master == master_target)
            return &path;
    auto found = master.candidates.find(master_target);
    if (found == master.candidates.end())
        return nullptr;
    for (const auto &[path, candidate] : slave.candidates)
        if (candidate->master.empty() && candidate->priority == found->second->priority)
            return &path;
    return nullptr;
}

// A slave in automatic mode: the candidate that goes with its master's.
apply_wanted apply_following(const Alternative &slave)
{
    apply_wanted master = apply_own_choice(*slave.parent);
    if (master.kind != apply_to)
        return master;
    const std::string *paired = apply_paired(slave, *slave.parent, master.target);
    if (!paired || !apply_exists(*paired))
        return {apply_none, ""};
    return {apply_to, *paired};
}

// The link's place (its directory, open); false after a complaint.
bool apply_open(const apply_options &opt, const std::string &link, link_place &place)
{
    std::string failed = link_open_place(link, place);
    if (failed.empty())
        return true;
    fprintf(stderr, "%s: %s: %s\n", opt.program, link.c_str(), failed.c_str());
    return false;
}

// The directories changed in this run, each synced once by apply_finish():
// a sync per link would cost a disk flush per link.  Each with its path for
// a message.
std::map<std::pair<dev_t, ino_t>, std::pair<int, std::string>> apply_unsynced;

int apply_sync(const apply_options &opt, const std::string &link, const link_place &place)
{
    struct stat st;
    if (fstat(place.dir, &st) != 0)
        return apply_complain(opt, link, "cannot look at the link's directory");
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (apply_unsynced.count(key))
        return 0;
    int fd = dup(place.dir);
    if (fd < 0)
        return apply_complain(opt, link, "cannot keep the link's directory open");
    size_t slash = link.rfind('/');
    apply_unsynced[key] = {fd, slash == 0 ? "/" : link.substr(0, slash)};
    return 0;
}

// A change of a link, as apply_undo() takes it back: its target before
// and after, "" for no link.
struct apply_change {
    std::string link, before, after;
};
std::vector<apply_change> apply_journal;

// Points link at target, unless it is something else than a symbolic link,
// or a symbolic link that points neither there nor at one of managed.
int apply_point(const apply_options &opt, const std::string &link, const std::string &target,
                const std::set<std::string> &managed)
{
    link_place place;
    if (!apply_open(opt, link, place))
        return 1;
    if (!opt.dry_run)
        link_remove_stale(place);
    struct stat st;
    bool existed = fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT)
        return apply_complain(opt, link, "cannot look at the link");
    if (existed && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "%s: %s: not a symbolic link, left alone\n", opt.program, link.c_str());
        return 1;
    }
    std::string now;
    if (existed && !link_read(place, now))
        return apply_complain(opt, link, "cannot read the link");
    if (existed && now == target)
        return 0;
    if (existed && !managed.count(now) && !opt.force) {
        fprintf(stderr,
                "%s: %s: points to %s, not managed here; left alone (use --force to take it "
                "over)\n",
                opt.program, link.c_str(), now.c_str());
        return 1;
    }
    if (opt.dry_run) {
        printf("would link %s -> %s\n", link.c_str(), target.c_str());
        return 0;
    }
    std::string failed = link_replace(place, target, existed);
    if (!failed.empty()) {
        fprintf(stderr, "%s: %s: %s\n", opt.program, link.c_str(), failed.c_str());
        return 1;
    }
    apply_journal.push_back({link, existed ? now : "", target});
    if (apply_sync(opt, link, place) != 0)
        return 1;
    if (opt.verbose)
        printf("%s -> %s\n", link.c_str(), target.c_str());
    return 0;
}

// Moves the link aside under a temporary name (one that a later run
// removes as stale), and removes it there once it is sure to be a symbolic
// link to one of targets: what another process put at the name meanwhile
// is put back.
int apply_unlink(const apply_options &opt, const std::string &link, const link_place &place,
                 const std::set<std::string> &targets)
{
    std::string aside;
    for (int i = 0;; ++i) {
        aside = "." + place.name + ".optella-new-" + selection_io::random_letters(12);
        if (renameat2(place.dir, place.name.c_str(), place.dir, aside.c_str(), RENAME_NOREPLACE) ==
            0)
            break;
        if (errno != EEXIST || i + 1 == apply_temporary_tries)
            return apply_complain(opt, link, "cannot remove");
    }
    struct stat st;
    link_place moved;
    moved.name = aside;
    moved.dir = dup(place.dir);
    std::string now;
    if (fstatat(place.dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        !link_read(moved, now) || !targets.count(now)) {
        if (renameat2(place.dir, aside.c_str(), place.dir, place.name.c_str(), RENAME_NOREPLACE) !=
            0)
            return apply_complain(opt, link,
                                  ("changed while being removed, and cannot be put back "
                                   "from " +
                                   aside)
                                      .c_str());
        fprintf(stderr, "%s: %s: changed while being removed, left alone\n", opt.program,
                link.c_str());
        return 1;
    }
    if (unlinkat(place.dir, aside.c_str(), 0) != 0)
        return apply_complain(opt, link, "cannot remove");
    apply_journal.push_back({link, now, ""});
    return apply_sync(opt, link, place);
}

// Takes back one change of a link, unless the link is no longer as the
// change left it.
int apply_take_back(const apply_options &opt, const apply_change &change)
{
    link_place place;
    if (!apply_open(opt, change.link, place))
        return 1;
    struct stat st;
    std::string now;
    const bool there = fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool as_left = change.after.empty() ? !there && errno == ENOENT
                                              : there && S_ISLNK(st.st_mode) &&
                                                    link_read(place, now) && now == change.after;
    if (!as_left) {
        fprintf(stderr, "%s: %s: changed by another meanwhile, cannot be put back\n", opt.program,
                change.link.c_str());
        return 1;
    }
    if (change.before.empty())
        return apply_unlink(opt, change.link, place, {change.after});
    std::string failed = link_replace(place, change.before, there);
    if (!failed.empty()) {
        fprintf(stderr, "%s: %s: cannot be put back: %s\n", opt.program, change.link.c_str(),
                failed.c_str());
        return 1;
    }
    return apply_sync(opt, change.link, place);
}

} // namespace

int apply_undo(const apply_options &opt)
{
    std::vector<apply_change> changes;
    changes.swap(apply_journal);
    int status = 0;
    for (auto change = changes.rbegin(); change != changes.rend(); ++change)
        status |= apply_take_back(opt, *change);
    apply_journal.clear();
    return status;
}

void apply_forget()
{
    apply_journal.clear();
}

int apply_finish(const apply_options &opt)
{
    int status = 0;
    for (auto &[key, dir] : apply_unsynced) {
        if (fsync(dir.first) != 0)
            status |= apply_complain(opt, dir.second, "cannot sync");
        close(dir.first);
    }
    apply_unsynced.clear();
    return status;
}

int apply_remove(const apply_options &opt, const std::string &link,
                 const std::set<std::string> &targets)
{
    link_place place;
    errno = 0;
    std::string failed = link_open_place(link, place);
    if (!failed.empty()) {
        // No directory, no link to remove; anything else is worth a word.
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "%s: %s: %s\n", opt.program, link.c_str(), failed.c_str());
        return 1;
    }
    // A run killed while it moved the link aside left it there.
    if (!opt.dry_run)
        link_remove_stale(place);
    struct stat st;
    if (fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : apply_complain(opt, link, "cannot look at the link");
    std::string now;
    if (!S_ISLNK(st.st_mode) || !link_read(place, now) || !targets.count(now))
        return 0;
    if (opt.dry_run) {
        printf("would remove %s\n", link.c_str());
        return 0;
    }
    link_before_replace(place);
    if (apply_unlink(opt, link, place, targets) != 0)
        return 1;
    if (opt.verbose)
        printf("removed %s\n", link.c_str());
    return 0;
}

bool apply_reset_stale(const apply_options &opt, OptellaStorage &storage, Alternative &alt)
{
    const std::string &current = alt.current();
    if (alt.candidates.empty() || current.empty() || alt.candidates.count(current))
        return false;
    fprintf(stderr,
            "%s: %s: manual choice %s is no longer a candidate, falling back to automatic "
            "mode\n",
            opt.program, alt.name().c_str(), current.c_str());
    if (opt.dry_run)
        return false;
    storage.set_current(&alt, "");
    return true;
}

int apply_entry(const apply_options &opt, Alternative &alt, const std::set<std::string> &formerly)
{
    if (alt.candidates.empty())
        return 0;
    const std::string &current = alt.current();
    const bool manual = !current.empty() && alt.candidates.count(current);
    apply_wanted wanted = alt.parent && !manual ? apply_following(alt) : apply_own_choice(alt);
    std::set<std::string> managed = formerly;
    for (const auto &candidate : alt.candidates)
        managed.insert(candidate.first);
    switch (wanted.kind) {
    case apply_keep:
        if (manual)
            fprintf(stderr, "%s: %s: manual choice %s does not exist, link left as it is\n",
                    opt.program, alt.name().c_str(), alt.current().c_str());
        return 0;
    case apply_none:
        // A slave without a candidate for its master's target is no news.
        if (!alt.parent)
            fprintf(stderr, "%s: %s: none of its candidates exists\n", opt.program,
                    alt.name().c_str());
        return apply_remove(opt, alt.link(), managed);
    case apply_to:
        break;
    }
    return apply_point(opt, alt.link(), wanted.target, managed);
}
