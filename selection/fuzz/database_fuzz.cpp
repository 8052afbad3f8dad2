// libFuzzer target: the selection database's reader and writer.  The
// input is database.xml's bytes, up to its first NUL, and after that NUL
// a script of changes (one a line, fields split by tabs):
//
//   e NAME LINK [PARENT]     add_entry          r NAME         remove_entry
//   c NAME PATH PRIO [FOR]   set_candidate      x NAME PATH    remove_candidate
//   l NAME LINK              set_link           p NAME [PARENT] set_parent
//   s NAME [CURRENT]         setup, which stores at once
//   F                        the disk is full from here on
//
// The file is read in a private directory on a memory file system, beside
// a temporary file that a killed writer might have left; an empty file
// part stands for a database that has no file yet.
//
// Beyond "no crash" it checks that the writer and the reader agree.  A
// file that parse() refuses is a clean refusal (a runtime_error).  One
// that it accepts, with the script's changes made in memory (each change
// either made or refused with a runtime_error), must store() without
// fail, and the stored file must read back, by a second storage, to the
// same database: every entry with its link, mode, master and slaves, and
// every candidate with its priority and the master's candidate it goes
// with.  Once the disk is full, every write fails: then a setup() that
// fails leaves its entry as it was, store() fails, and the file reads back
// to what the last write that worked stored, with no temporary file left
// beside it.  The second storage, opened for reading, must refuse to
// change anything, before parse() and after.  Texts with a control character (and a change whose
// texts hold one) are left out of this check: the writer is to refuse them, and the reader to read
// none.
#include "fuzz_support.h"

#include <optella.h>

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

char directory[256];
std::string database;
bool disk_full; // writes fail: the file-size limit is 0

// What the database holds, as plain values.
struct Snapshot {
    struct Entry {
        std::string link, current, parent, points_to;
        std::map<std::string, std::pair<int32_t, std::string>> candidates;
        std::vector<std::string> slaves;
        bool operator==(const Entry &) const = default;
    };
    std::map<std::string, Entry> entries;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot_of(const OptellaStorage &storage)
{
    Snapshot s;
    for (const auto &[name, alt] : storage.entries) {
        Snapshot::Entry &e = s.entries[name];
        e.link = alt->link();
        e.points_to = alt->points_to();
        e.current = alt->current();
        e.parent = alt->parent ? alt->parent->name() : "";
        for (const auto &[path, c] : alt->candidates)
            e.candidates[path] = {c->priority, c->master};
        for (const auto &slave : alt->slaves)
            e.slaves.push_back(slave.first);
    }
    return s;
}

bool has_control(const Snapshot &s)
{
    for (const auto &[name, e] : s.entries) {
        if (fuzz::has_control(name) || fuzz::has_control(e.link) || fuzz::has_control(e.current) ||
            fuzz::has_control(e.parent))
            return true;
        for (const auto &[path, c] : e.candidates)
            if (fuzz::has_control(path) || fuzz::has_control(c.second))
                return true;
    }
    return false;
}

std::vector<std::string> split(const std::string &text, char at)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(at, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The disk fills up, or is free again: while it is full, a write past the
// file-size limit of 0 fails with EFBIG (SIGXFSZ, which would end the
// process, is ignored meanwhile; libFuzzer catches it otherwise).
void set_disk_full(bool full)
{
    static struct sigaction before;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (full && !disk_full)
        sigaction(SIGXFSZ, &ignore, &before);
    else if (!full && disk_full)
        sigaction(SIGXFSZ, &before, nullptr);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        fuzz::finding("cannot read the file-size limit");
    limit.rlim_cur = full ? 0 : limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        fuzz::finding("cannot set the file-size limit");
    disk_full = full;
}

// No temporary file of a writer is left in the directory.
void check_no_temporaries()
{
    DIR *d = opendir(directory);
    if (!d)
        fuzz::finding("cannot list %s", directory);
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, ".database.xml.", 14) == 0)
            fuzz::finding("a temporary file is left: %s", e->d_name);
    closedir(d);
}

// Refused: what was tried must throw a runtime_error.
template <class Try> void refused(const char *what, Try attempt)
{
    try {
        attempt();
    } catch (const std::runtime_error &) {
        return;
    }
    fuzz::finding("%s is not refused", what);
}

Alternative *entry_named(OptellaStorage &storage, const std::string &name)
{
    auto found = storage.entries.find(name);
    return found == storage.entries.end() ? nullptr : found->second;
}

// Makes one change of the script; false when it cannot be put as a call.
// on_disk follows what the last write that worked stored.
bool change(OptellaStorage &storage, const std::vector<std::string> &f, Snapshot &on_disk)
{
    const std::string &op = f[0];
    if (op == "F") {
        set_disk_full(true);
        return true;
    }
    Alternative *alt = f.size() > 1 ? entry_named(storage, f[1]) : nullptr;
    if (op == "e" && f.size() >= 3) {
        Alternative *parent = f.size() > 3 ? entry_named(storage, f[3]) : nullptr;
        if (f.size() > 3 && !parent)
            return false;
        storage.add_entry(f[1], f[2], parent);
    } else if (!alt) {
        return false;
    } else if (op == "r") {
        storage.remove_entry(alt);
    } else if (op == "c" && f.size() >= 4) {
        storage.set_candidate(
            alt, f[2],
            Candidate{(int32_t)strtol(f[3].c_str(), nullptr, 10), f.size() > 4 ? f[4] : ""});
    } else if (op == "x" && f.size() >= 3) {
        storage.remove_candidate(alt, f[2]);
    } else if (op == "l" && f.size() >= 3) {
        storage.set_link(alt, f[2]);
    } else if (op == "p") {
        Alternative *parent = f.size() > 2 ? entry_named(storage, f[2]) : nullptr;
        if (f.size() > 2 && !parent)
            return false;
        storage.set_parent(alt, parent);
    } else if (op == "s") {
        Alternative wanted(alt->name());
        wanted.set_current(f.size() > 2 ? f[2] : "");
        Snapshot before = snapshot_of(storage);
        try {
            if (storage.setup(alt, &wanted))
                on_disk = snapshot_of(storage);
        } catch (const std::runtime_error &) {
            if (!(snapshot_of(storage) == before))
                fuzz::finding("a setup that failed changed the entry");
            throw;
        }
    } else {
        return false;
    }
    return true;
}

void run_script(OptellaStorage &storage, const std::string &script, Snapshot &on_disk)
{
    for (const std::string &line : split(script, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        bool control = false;
        for (const std::string &field : f)
            control = control || fuzz::has_control(field);
        if (control)
            continue;
        try {
            change(storage, f, on_disk);
        } catch (const std::runtime_error &) {
        }
    }
}

// A storage opened for reading changes nothing: every change is refused,
// and so is a change of an entry that is not its own.
void check_read_only(OptellaStorage &reader)
{
    refused("store() on a storage opened for reading", [&] { reader.store(); });
    refused("setup() without an entry", [&] { reader.setup(nullptr, nullptr); });
    for (const auto &entry : reader.entries) {
        const std::string &name = entry.first;
        Alternative *alt = entry.second;
        Alternative foreign(name);
        refused("setup() of an entry of another storage", [&] { reader.setup(&foreign, alt); });
        if (alt->candidates.empty())
            continue;
        Alternative wanted(name);
        wanted.set_current(alt->current().empty() ? alt->candidates.begin()->first : "");
        refused("setup() on a storage opened for reading", [&] { reader.setup(alt, &wanted); });
        return;
    }
}

void write_database(const std::string &xml)
{
    FILE *left = fopen((std::string(directory) + "/.database.xml.left0behind").c_str(), "wb");
    if (left)
        fclose(left);
    if (xml.empty()) {
        unlink(database.c_str());
        return;
    }
    FILE *f = fopen(database.c_str(), "wb");
    if (!f || fwrite(xml.data(), 1, xml.size(), f) != xml.size() || fclose(f) != 0)
        fuzz::finding("cannot write %s", database.c_str());
}

int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_directory()
{
    nftw(directory, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A memory file system, where the writer's syncs cost nothing.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    snprintf(directory, sizeof directory, "%s/optella-fuzz.XXXXXX", base ? base : "/tmp");
    if (!mkdtemp(directory))
        fuzz::finding("cannot make a directory for the database");
    database = std::string(directory) + "/database.xml";
    atexit(remove_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    write_database(input.substr(0, nul));
    Snapshot written, on_disk;
    {
        OptellaStorage storage(directory, Kelp::FileLock::exclusive_lock);
        try {
            storage.parse();
        } catch (const std::runtime_error &) {
            return 0;
        }
        on_disk = snapshot_of(storage);
        if (has_control(on_disk))
            return 0;
        if (nul != std::string::npos)
            run_script(storage, input.substr(nul + 1), on_disk);
        written = snapshot_of(storage);
        try {
            storage.store();
            if (disk_full)
                fuzz::finding("the database is stored on a full disk");
        } catch (const std::runtime_error &e) {
            if (!disk_full)
                fuzz::finding("an accepted database is not stored: %s", e.what());
            written = on_disk;
        }
        set_disk_full(false);
        check_no_temporaries();
    }
    OptellaStorage reader(directory, Kelp::FileLock::shared_lock);
    refused("store() before parse()", [&] { reader.store(); });
    refused("setup() before parse()", [&] { reader.setup(nullptr, nullptr); });
    try {
        reader.parse();
        reader.parse(); // reading again gives the same
    } catch (const std::runtime_error &e) {
        fuzz::finding("the stored database is refused: %s", e.what());
    }
    if (!(snapshot_of(reader) == written))
        fuzz::finding("the stored database reads back otherwise");
    check_read_only(reader);
    return 0;
}
