// What the parts of one packing run share: its options, the files its walk
// found, and its one way of failing.
#pragma once

#include "qavpack_compress.h"
#include "qavpack_inspect.h"
#include "qavpack_shown.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qavpack
{

constexpr size_t io_chunk = size_t{1} << 20; // bytes read or written at a time
constexpr int threads_max = 1024;

// The one way a run fails: a message naming what failed, then exit status 1.
struct pack_error {
    std::string what; // the file or setting concerned
    std::string why;
};

[[noreturn]] inline void fail(const std::string &what, const std::string &why)
{
    throw pack_error{what, why};
}

[[noreturn]] inline void fail_errno(const std::string &what)
{
    fail(what, std::strerror(errno));
}

inline void warn(const std::string &what, const std::string &why)
{
    std::fprintf(stderr, "qavpack: warning: %s: %s\n", shown(what).c_str(), why.c_str());
}

struct options {
    std::string output;
    std::string stub;
    bool installed_stub = false; // -S: the stub beside qavpack's own program
    std::string comment;
    int level = level_default;
    int threads = 0;               // 0: every core
    std::optional<uint32_t> epoch; // SOURCE_DATE_EPOCH: the packing time, the latest entry time
    bool verbose = false;
    bool any_program = false;            // -a: -t passes whatever the program part is
    std::optional<inspect_mode> inspect; // -l, -t or -x: look into an archive instead
    std::string inspect_dir;             // -d
    std::vector<std::string> paths;
};

struct entry {
    std::string name; // as stored in the archive
    std::string path; // as opened here
    struct stat st;
};

inline bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace qavpack
