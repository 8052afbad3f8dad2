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
// Links are only ever replaced by a rename of a new link made beside them,
// so that the name never goes missing, and only taken from where they
// point when that is a candidate of the entry: another tool's link stays
// the other tool's unless the caller forces it.
#include "links.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Names tried for a temporary link beside the real one before giving up.
const int links_temporary_tries = 100;

enum links_kind {
    links_keep, // leave the link as it is
    links_none, // no link
    links_to,   // a link to target
};

struct links_wanted {
    links_kind kind;
    std::string target;
};

int links_complain(const links_options &opt, const std::string &path, const char *what)
{
    fprintf(stderr, "%s: %s: %s: %s\n", opt.program, path.c_str(), what, strerror(errno));
    return 1;
}

bool links_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The target of the symbolic link at path; false when it cannot be read.
bool links_read(const std::string &path, std::string &target)
{
    target.assign(256, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return true;
        }
        target.resize(target.size() * 2);
    }
}

// The existing candidate of highest priority; of equals the first in key
// order.  Null when no candidate's file exists.
const std::string *links_best_existing(const Alternative &alt)
{
    const std::string *best = nullptr;
    int32_t best_priority = 0;
    for (const auto &[path, candidate] : alt.candidates)
        if ((!best || candidate->priority > best_priority) && links_exists(path)) {
            best = &path;
            best_priority = candidate->priority;
        }
    return best;
}

// The entry's own choice, as a master or a slave in manual mode makes it.
// A manual choice that is not a candidate counts as automatic mode.
links_wanted links_own_choice(const Alternative &alt)
{
    const std::string &current = alt.current();
    if (!current.empty() && alt.candidates.count(current))
        return {links_exists(current) ? links_to : links_keep, current};
    const std::string *best = links_best_existing(alt);
    return best ? links_wanted{links_to, *best} : links_wanted{links_none, ""};
}

// The slave's candidate that goes with the master's candidate: the one that
// names it, or else one that names none and has its priority.
const std::string *links_paired(const Alternative &slave, const Alternative &master,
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
links_wanted links_following(const Alternative &slave)
{
    links_wanted master = links_own_choice(*slave.parent);
    if (master.kind != links_to)
        return master;
    const std::string *paired = links_paired(slave, *slave.parent, master.target);
    if (!paired || !links_exists(*paired))
        return {links_none, ""};
    return {links_to, *paired};
}

// The directory of a link path, and a temporary name beside it.
std::string links_directory(const std::string &link)
{
    size_t slash = link.rfind('/');
    return slash == 0 ? "/" : link.substr(0, slash);
}

std::string links_temporary(const std::string &link, int attempt)
{
    size_t slash = link.rfind('/');
    return links_directory(link) + "/." + link.substr(slash + 1) + ".optella-new-" +
           std::to_string(getpid()) + "-" + std::to_string(attempt);
}

int links_sync_directory(const links_options &opt, const std::string &link)
{
    std::string dir = links_directory(link);
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || fsync(dir_fd) != 0) {
        int saved = errno;
        if (dir_fd >= 0)
            close(dir_fd);
        errno = saved;
        return links_complain(opt, dir, "cannot sync");
    }
    close(dir_fd);
    return 0;
}

// Makes a new symbolic link to target beside link and renames it over link.
// existed says whether link was a symbolic link: when it was not there, the
// rename must not replace anything that has appeared meanwhile.
int links_replace(const links_options &opt, const std::string &link, const std::string &target,
                  bool existed)
{
    std::string temporary;
    for (int i = 0;; ++i) {
        temporary = links_temporary(link, i);
        if (symlink(target.c_str(), temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || i + 1 == links_temporary_tries)
            return links_complain(opt, link, "cannot make a symbolic link");
    }
    int renamed =
        existed ? rename(temporary.c_str(), link.c_str())
                : renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !existed && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without RENAME_NOREPLACE: check once more instead.
        struct stat st;
        if (lstat(link.c_str(), &st) == 0)
            errno = EEXIST;
        else
            renamed = rename(temporary.c_str(), link.c_str());
    }
    if (renamed != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return links_complain(opt, link, "cannot replace");
    }
    return links_sync_directory(opt, link);
}

// Points link at target, unless it is something else than a symbolic link,
// or a symbolic link that points neither there nor at one of managed.
int links_point(const links_options &opt, const std::string &link, const std::string &target,
                const std::set<std::string> &managed)
{
    struct stat st;
    bool existed = lstat(link.c_str(), &st) == 0;
    if (!existed && errno != ENOENT)
        return links_complain(opt, link, "cannot look at the link");
    if (existed && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "%s: %s: not a symbolic link, left alone\n", opt.program, link.c_str());
        return 1;
    }
    std::string now;
    if (existed && !links_read(link, now))
        return links_complain(opt, link, "cannot read the link");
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
    if (links_replace(opt, link, target, existed) != 0)
        return 1;
    if (opt.verbose)
        printf("%s -> %s\n", link.c_str(), target.c_str());
    return 0;
}

// Moves the link out of the way under a temporary name, and removes it
// there once it is sure to be the symbolic link that was looked at: what
// another process put at the name meanwhile is put back.
int links_unlink(const links_options &opt, const std::string &link,
                 const std::set<std::string> &targets)
{
    std::string temporary;
    for (int i = 0;; ++i) {
        temporary = links_temporary(link, i);
        if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, temporary.c_str(), RENAME_NOREPLACE) == 0)
            break;
        if (errno != EEXIST || i + 1 == links_temporary_tries)
            return links_complain(opt, link, "cannot remove");
    }
    struct stat st;
    std::string now;
    if (lstat(temporary.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !links_read(temporary, now) ||
        !targets.count(now)) {
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE) != 0)
            return links_complain(opt, temporary, "changed while being removed, left here");
        fprintf(stderr, "%s: %s: changed while being removed, left alone\n", opt.program,
                link.c_str());
        return 1;
    }
    if (unlink(temporary.c_str()) != 0)
        return links_complain(opt, temporary, "cannot remove");
    return links_sync_directory(opt, link);
}

} // namespace

int links_remove(const links_options &opt, const std::string &link,
                 const std::set<std::string> &targets)
{
    struct stat st;
    if (lstat(link.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : links_complain(opt, link, "cannot look at the link");
    std::string now;
    if (!S_ISLNK(st.st_mode) || !links_read(link, now) || !targets.count(now))
        return 0;
    if (opt.dry_run) {
        printf("would remove %s\n", link.c_str());
        return 0;
    }
    if (links_unlink(opt, link, targets) != 0)
        return 1;
    if (opt.verbose)
        printf("removed %s\n", link.c_str());
    return 0;
}

int links_apply(const links_options &opt, OptellaStorage &storage, Alternative &alt,
                const std::set<std::string> &formerly)
{
    if (alt.candidates.empty())
        return 0;
    const std::string &current = alt.current();
    const bool manual = !current.empty() && alt.candidates.count(current);
    if (!current.empty() && !manual) {
        fprintf(stderr,
                "%s: %s: manual choice %s is no longer a candidate, falling back to automatic "
                "mode\n",
                opt.program, alt.name().c_str(), current.c_str());
        if (!opt.dry_run) {
            Alternative automatic(alt.name());
            storage.setup(&alt, &automatic);
        }
    }
    links_wanted wanted = alt.parent && !manual ? links_following(alt) : links_own_choice(alt);
    std::set<std::string> managed = formerly;
    for (const auto &candidate : alt.candidates)
        managed.insert(candidate.first);
    switch (wanted.kind) {
    case links_keep:
        if (manual)
            fprintf(stderr, "%s: %s: manual choice %s does not exist, link left as it is\n",
                    opt.program, alt.name().c_str(), alt.current().c_str());
        return 0;
    case links_none:
        if (!alt.parent || manual)
            fprintf(stderr, "%s: %s: none of its candidates exists\n", opt.program,
                    alt.name().c_str());
        return links_remove(opt, alt.link(), managed);
    case links_to:
        break;
    }
    return links_point(opt, alt.link(), wanted.target, managed);
}
