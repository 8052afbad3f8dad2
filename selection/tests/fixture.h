// A selection database in a temporary directory, reached through its own
// configuration file, and the programs run against it as real processes.
#pragma once

#include "files.h"
#include "process.h"

#include <set>
#include <string>
#include <vector>

namespace sel
{

// The standard fixture: four masters ("Zed", "awk", "editor", "pager": byte
// order puts the capital first) and one slave of "editor".  "pager" is in
// manual mode on the lower of its two candidates and its link exists.
// "@" stands for the fixture's directory.
extern const char standard_database[];

// The usage texts, line by line as the programs print them.
// Copies on purpose: taken from the program, a text would be checked against itself.
extern const char list_usage[];
extern const char setup_usage[];
extern const char register_usage[];
extern const char update_usage[];

class Fixture
{
  public:
    // Writes the configuration and, unless xml is empty, the database (with
    // "@" replaced by the directory); the database directory always exists.
    explicit Fixture(const std::string &xml = standard_database);

    tsup::TempDir tmp;
    std::string config; // the configuration file
    std::string db;     // the database directory

    std::string path(const std::string &name) const
    {
        return tmp / name;
    }
    std::string database() const;                       // database.xml as it is now
    std::string expand(const std::string &text) const;  // "@" -> directory
    std::string shorten(const std::string &text) const; // directory -> "@"
    // Makes empty files (the candidates that exist), "@" for the directory.
    void make_files(const std::vector<std::string> &paths) const;
    // Every entry through the library, in key order, "@" for the directory,
    // separated by "; ": "name link" then " <master" for a slave, " =choice"
    // in manual mode, and each candidate as " path:priority", with ">path"
    // behind when it goes with a master's candidate.
    std::string entries() const;
    // The symbolic links in links/, in byte order: "name->target", blanks
    // between.
    std::string links() const;
    // Every entry's mode through the library, in key order: "name:auto" or
    // "name:candidate", separated by blanks.
    std::string modes() const;

    // Runs program (optella-list, -setup, -update) with "-c config" first.
    tsup::Result run(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input = "") const;
    tsup::Command command(const std::string &program, const std::vector<std::string> &args) const;
};

// The target of the symbolic link at path, or "(none)".
std::string link_target(const std::string &path);
// The names in a directory but "." and "..".
std::set<std::string> entries_of(const std::string &dir);

// Why strace cannot trace a program here ("" when it can): a test that
// counts or interrupts system calls skips then.
std::string strace_missing();
// The command run under strace with these options, which come before it.
tsup::Command under_strace(tsup::Command cmd, const std::vector<std::string> &options);

// The arguments, each followed by a blank: names a run in a failure.
std::string joined(const std::vector<std::string> &args);

// Expects a run with these arguments to have exited with status, printing
// out and err ("*": some message, whatever it says).
void expect_run(const tsup::Result &r, const std::vector<std::string> &args, const std::string &out,
                const std::string &err, int status);

} // namespace sel
