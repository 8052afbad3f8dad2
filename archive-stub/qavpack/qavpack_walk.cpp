// qavpack's walk: the archive names of the command line's paths, and the
// files and directories below them, as the stat of each found them.
#include "qavpack_walk.h"

#include "qavpack_archive.h"

#include <algorithm>
#include <dirent.h>

namespace qavpack
{

namespace
{

// What is passed over inside a walked directory, and why; nullptr for what
// is packed or is an error.
const char *unpackable(const struct stat &st)
{
    if (S_ISFIFO(st.st_mode))
        return "a named pipe";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    return nullptr;
}

void pass_over(walk_state &w, const std::string &path, const char *why)
{
    warn(path, std::string("skipped: ") + why);
    w.passed_over = true;
}

// The archive name of a command-line path: '/' separated, without empty and
// '.' components. Absolute paths and '..' components are refused.
std::string archive_name(const std::string &arg)
{
    if (arg.empty())
        fail("''", "empty path");
    if (arg[0] == '/')
        fail(arg, "absolute path refused: entries must stay inside the target directory");
    std::string name;
    size_t start = 0;
    while (start <= arg.size()) {
        size_t end = arg.find('/', start);
        if (end == std::string::npos)
            end = arg.size();
        std::string part = arg.substr(start, end - start);
        if (part == "..")
            fail(arg, "path with a '..' component refused: entries must stay inside the "
                      "target directory");
        if (!part.empty() && part != ".")
            name += (name.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return name;
}

// The output met under its own name while walking a directory (`dir`, the
// directory walked, given) is left out; named on the command line, or met
// under another name (a hard link), it is a mistake that would destroy it.
void add_entry(walk_state &w, const std::string &name, const std::string &path,
               const struct stat &st, const struct stat *dir)
{
    if (name.empty() || w.names.count(name) != 0)
        return;
    if (w.output_exists && same_file(st, w.output_st)) {
        bool own_name = dir && same_file(*dir, w.output_dir_st) &&
                        path.substr(path.find_last_of('/') + 1) == w.output_leaf;
        if (!own_name)
            fail(path, "is the output file");
        return;
    }
    if (name.size() > static_cast<size_t>(name_max))
        fail(path, "name longer than " + std::to_string(name_max) + " characters");
    if (S_ISREG(st.st_mode) && st.st_size > entry_size_max)
        fail(path, "file larger than the format's 2 GiB limit");
    w.names.insert(name);
    w.entries.push_back({name, path, st});
}

std::vector<std::string> sorted_children(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        fail_errno(path);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        errno = err;
        fail_errno(path);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void add_tree(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors);

// Adds one path: a file, or a directory with everything below it. Symbolic
// links are followed; the format has no entry type for them. A path found
// inside a directory (`inside`) that cannot be packed is passed over.
void add_path(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors, bool inside)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        struct stat link;
        if (inside && (err == ENOENT || err == ELOOP) && lstat(path.c_str(), &link) == 0 &&
            S_ISLNK(link.st_mode)) {
            pass_over(w, path, err == ENOENT ? "dangling symbolic link" : "symbolic link loop");
            return;
        }
        errno = err;
        fail_errno(path);
    }
    if (inside && unpackable(st)) {
        pass_over(w, path, unpackable(st));
        return;
    }
    const struct stat *dir = inside ? &ancestors.back() : nullptr;
    if (S_ISREG(st.st_mode)) {
        add_entry(w, name, path, st, dir);
    } else if (S_ISDIR(st.st_mode)) {
        for (const struct stat &a : ancestors)
            if (same_file(a, st))
                fail(path, "directory loop through a symbolic link");
        add_entry(w, name, path, st, dir);
        ancestors.push_back(st);
        add_tree(w, name, path, ancestors);
        ancestors.pop_back();
    } else {
        fail(path, "not a regular file or directory");
    }
}

void add_tree(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors)
{
    for (const std::string &child : sorted_children(path)) {
        std::string child_name = name.empty() ? child : name + "/" + child;
        std::string child_path = path == "." ? child : path + "/" + child;
        add_path(w, child_name, child_path, ancestors, true);
    }
}

} // namespace

walk_state collect_entries(const options &o)
{
    walk_state w;
    w.output_exists = stat(o.output.c_str(), &w.output_st) == 0 && S_ISREG(w.output_st.st_mode);
    size_t slash = o.output.find_last_of('/');
    w.output_leaf = o.output.substr(slash + 1);
    std::string output_dir = slash == std::string::npos ? "." : o.output.substr(0, slash + 1);
    if (w.output_exists && stat(output_dir.c_str(), &w.output_dir_st) != 0)
        fail_errno(output_dir);
    for (const std::string &arg : o.paths) {
        std::string name = archive_name(arg);
        std::vector<struct stat> ancestors;
        add_path(w, name, name.empty() ? "." : name, ancestors, false);
    }
    return w;
}

} // namespace qavpack
