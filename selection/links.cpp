// Link walking and replacement for optella-update.
#include "links.h"

#include "checks.h"
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Symbolic links followed on one path before giving up, as the kernel does.
const int links_most_followed = 40;
// Random names tried for a new link before giving up.
const int links_temporary_tries = 100;

std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// The descriptor of a directory while the walk holds it.
struct walk_dir {
    int fd = -1;
    ~walk_dir()
    {
        if (fd >= 0)
            close(fd);
    }
    void replace(int next)
    {
        if (fd >= 0)
            close(fd);
        fd = next;
    }
};

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Whether only root or the caller may rename or remove what sits in the
// open directory: its owner is one of them, and no one else may write it
// unless it is sticky.
bool directory_is_guarded(int dir)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return false;
    return trusted_owner(st.st_uid) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

bool read_link_at(int dir, const std::string &name, std::string &target)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            target = buf;
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// Puts the components of path in front of the ones still to walk.
void push_components(std::deque<std::string> &todo, const std::string &path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string parent_of(const std::string &where)
{
    size_t slash = where.rfind('/');
    return slash == std::string::npos ? "" : where.substr(0, slash);
}

const int walk_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

link_place::~link_place()
{
    if (dir >= 0)
        close(dir);
}

std::string link_open_place(const std::string &link, link_place &place)
{
    // An older version wrote such links; they are kept, never guessed at.
    if (const char *fault = selection_io::path_unplaceable(link)) {
        errno = EINVAL;
        return std::string(fault) + ", which is no longer accepted: left alone";
    }
    size_t slash = link.rfind('/');
    if (link.empty() || link[0] != '/' || slash == std::string::npos)
        return "not an absolute path";
    place.name = link.substr(slash + 1);
    if (place.name.empty() || place.name == "." || place.name == "..")
        return "does not end in a name";

    std::deque<std::string> todo;
    push_components(todo, link.substr(0, slash));
    walk_dir cur;
    cur.fd = open("/", walk_flags);
    if (cur.fd < 0)
        return errno_text("cannot open /");
    std::string where; // the directory walked so far, "" for /
    int followed = 0;
    while (!todo.empty()) {
        std::string step = todo.front();
        todo.pop_front();
        if (step == ".")
            continue;
        if (step == "..") {
            cur.replace(openat(cur.fd, "..", walk_flags));
            where = parent_of(where);
            if (cur.fd < 0)
                return errno_text("cannot open " + (where.empty() ? "/" : where));
            continue;
        }
        const std::string next = where + "/" + step;
        struct stat st;
        if (fstatat(cur.fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno_text("cannot reach the link's directory " + next);
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_owner(st.st_uid) || !directory_is_guarded(cur.fd))
                return next + ": a symbolic link that another user controls, not followed";
            std::string target;
            if (++followed > links_most_followed || !read_link_at(cur.fd, step, target)) {
                errno = followed > links_most_followed ? ELOOP : errno;
                return errno_text("cannot follow " + next);
            }
            if (!target.empty() && target[0] == '/') {
                cur.replace(open("/", walk_flags));
                where.clear();
                if (cur.fd < 0)
                    return errno_text("cannot open /");
            }
            push_components(todo, target);
            continue;
        }
        // O_NOFOLLOW: a symbolic link swapped in since the look fails here.
        cur.replace(openat(cur.fd, step.c_str(), walk_flags));
        if (cur.fd < 0)
            return errno_text("cannot reach the link's directory " + next);
        where = next;
    }
    place.dir = cur.fd;
    cur.fd = -1;
    return "";
}

std::string link_identity(const std::string &link)
{
    static std::map<std::string, std::string> directories; // path -> "dev:ino"
    size_t slash = link.rfind('/');
    if (slash == std::string::npos)
        return "path " + link;
    const std::string directory = link.substr(0, slash), name = link.substr(slash + 1);
    auto known = directories.find(directory);
    if (known == directories.end()) {
        link_place place;
        struct stat st;
        std::string id;
        if (link_open_place(link, place).empty() && fstat(place.dir, &st) == 0)
            id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        known = directories.emplace(directory, id).first;
    }
    return known->second.empty() ? "path " + link : "in " + known->second + " " + name;
}

bool link_read(const link_place &place, std::string &target)
{
    return read_link_at(place.dir, place.name, target);
}

namespace
{

const char temporary_infix[] = ".optella-new-";

// The temporary links found in each directory on its first visit in this
// run, by the name of the link each was made for: every directory is read
// once, however many links it holds.
using stale_by_name = std::map<std::string, std::vector<std::string>>;
std::map<std::pair<dev_t, ino_t>, stale_by_name> stale_seen;

stale_by_name read_stale(int directory)
{
    stale_by_name found;
    selection_io::for_each_name(directory, [&](const std::string &name) {
        size_t infix = name.rfind(temporary_infix);
        if (name[0] == '.' && infix != std::string::npos && infix > 1)
            found[name.substr(1, infix - 1)].push_back(name);
    });
    return found;
}

} // namespace

void link_remove_stale(const link_place &place)
{
    struct stat dir_st;
    if (fstat(place.dir, &dir_st) != 0)
        return;
    auto seen = stale_seen.find({dir_st.st_dev, dir_st.st_ino});
    if (seen == stale_seen.end())
        seen =
            stale_seen.emplace(std::make_pair(dir_st.st_dev, dir_st.st_ino), read_stale(place.dir))
                .first;
    auto mine = seen->second.find(place.name);
    if (mine == seen->second.end())
        return;
    for (const std::string &name : mine->second) {
        struct stat st;
        if (fstatat(place.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && st.st_uid == geteuid())
            unlinkat(place.dir, name.c_str(), 0);
    }
    seen->second.erase(mine);
}

namespace
{

// Makes a symbolic link to target under a fresh random name beside the
// link; "" with the name set, or why not.
std::string make_temporary(const link_place &place, const std::string &target,
                           std::string &temporary)
{
    for (int i = 0;; ++i) {
        temporary = "." + place.name + temporary_infix + selection_io::random_letters(12);
        if (symlinkat(target.c_str(), place.dir, temporary.c_str()) == 0)
            return "";
        if (errno != EEXIST || i + 1 == links_temporary_tries)
            return errno_text("cannot make a symbolic link");
    }
}

// Removes the temporary name, provided it holds a symbolic link.
void remove_temporary(const link_place &place, const std::string &temporary)
{
    struct stat st;
    if (fstatat(place.dir, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        unlinkat(place.dir, temporary.c_str(), 0);
}

// Puts the new link where nothing was: never over something that has
// appeared meanwhile.  A file system without RENAME_NOREPLACE gets a hard
// link of the new symbolic link, which fails just as well on a name taken.
int put_where_nothing_was(const link_place &place, const std::string &temporary)
{
    const char *from = temporary.c_str(), *to = place.name.c_str();
    if (renameat2(place.dir, from, place.dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(place.dir, from, place.dir, to, 0) != 0)
        return -1;
    unlinkat(place.dir, from, 0);
    return 0;
}

} // namespace

std::string link_replace(const link_place &place, const std::string &target, bool existed)
{
    std::string temporary;
    std::string failed = make_temporary(place, target, temporary);
    if (!failed.empty())
        return failed;
    link_before_replace(place);
    const char *from = temporary.c_str(), *to = place.name.c_str();
    if (!existed) {
        if (put_where_nothing_was(place, temporary) == 0)
            return "";
        failed = errno_text("cannot replace");
        unlinkat(place.dir, from, 0);
        return failed;
    }
    // Exchanged, the old link sits under the temporary name: what came out
    // is checked there, and put back if it is not a symbolic link.
    if (renameat2(place.dir, from, place.dir, to, RENAME_EXCHANGE) != 0) {
        failed = errno_text("cannot replace");
        unlinkat(place.dir, from, 0);
        return failed;
    }
    struct stat st;
    if (fstatat(place.dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        unlinkat(place.dir, from, 0);
        return "";
    }
    if (renameat2(place.dir, from, place.dir, to, RENAME_EXCHANGE) != 0)
        return errno_text("not a symbolic link (it appeared during the replacement), and "
                          "cannot put it back from " +
                          temporary);
    remove_temporary(place, temporary);
    return "not a symbolic link (it appeared during the replacement), put back and left alone";
}
