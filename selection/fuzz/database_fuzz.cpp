// libFuzzer target: the selection database's reader and writer.  The
// input is database.xml's bytes, up to its first NUL, and after that NUL
// a script of changes (one a line, fields split by tabs):
//
//   e NAME LINK [PARENT]     add_entry          r NAME         remove_entry
//   c NAME PATH PRIO [FOR]   set_candidate      x NAME PATH    remove_candidate
//   l NAME LINK              set_link           p NAME [PARENT] set_parent
//   s NAME [CURRENT]         setup, which stores at once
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
// with.  The second storage, opened for reading, must refuse to change
// anything.  Texts with a control character (and a change whose texts hold
// one) are left out of this check: the writer is to refuse them, and the
// reader to read none.
#include "fuzz_support.h"

#include <optella.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

char directory[256];
std::string database;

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

Alternative *entry_named(OptellaStorage &storage, const std::string &name)
{
    auto found = storage.entries.find(name);
    return found == storage.entries.end() ? nullptr : found->second;
}

// Makes one change of the script; false when it cannot be put as a call.
bool change(OptellaStorage &storage, const std::vector<std::string> &f)
{
    const std::string &op = f[0];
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
        storage.setup(alt, &wanted);
    } else {
        return false;
    }
    return true;
}

void run_script(OptellaStorage &storage, const std::string &script)
{
    for (const std::string &line : split(script, '\n')) {
        std::vector<std::string> f = split(line, '\t');
        bool control = false;
        for (const std::string &field : f)
            control = control || fuzz::has_control(field);
        if (control)
            continue;
        try {
            change(storage, f);
        } catch (const std::runtime_error &) {
        }
    }
}

// A storage opened for reading changes nothing: every change is refused.
void check_read_only(OptellaStorage &reader)
{
    bool refused = false;
    try {
        reader.store();
    } catch (const std::runtime_error &) {
        refused = true;
    }
    if (!refused)
        fuzz::finding("a storage opened for reading stored the database");
    for (const auto &[name, alt] : reader.entries) {
        if (alt->candidates.empty())
            continue;
        Alternative wanted(name);
        wanted.set_current(alt->current().empty() ? alt->candidates.begin()->first : "");
        refused = false;
        try {
            reader.setup(alt, &wanted);
        } catch (const std::runtime_error &) {
            refused = true;
        }
        if (!refused)
            fuzz::finding("a storage opened for reading changed entry \"%s\"", name.c_str());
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
    Snapshot written;
    {
        OptellaStorage storage(directory, Kelp::FileLock::exclusive_lock);
        try {
            storage.parse();
        } catch (const std::runtime_error &) {
            return 0;
        }
        if (has_control(snapshot_of(storage)))
            return 0;
        if (nul != std::string::npos)
            run_script(storage, input.substr(nul + 1));
        written = snapshot_of(storage);
        try {
            storage.store();
        } catch (const std::runtime_error &e) {
            fuzz::finding("an accepted database is not stored: %s", e.what());
        }
    }
    OptellaStorage reader(directory, Kelp::FileLock::shared_lock);
    try {
        reader.parse();
    } catch (const std::runtime_error &e) {
        fuzz::finding("the stored database is refused: %s", e.what());
    }
    if (!(snapshot_of(reader) == written))
        fuzz::finding("the stored database reads back otherwise");
    check_read_only(reader);
    return 0;
}
