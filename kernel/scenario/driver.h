// The frame of a scenario driver: a program that builds a simulated machine
// from its options, loads one module on it and runs a script from standard
// input, one command a line, printing one line per command (the log
// command prints one per log line).  Blank lines and lines that begin with
// '#' are skipped.  A malformed line stops the run with a message on
// standard error and status 2; output that can't be written, status 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ksim
{

struct Line {
    std::string text;               // the whole line
    std::vector<std::string> words; // split at blanks
    // The text after word n and the one blank behind it ("" if none).
    std::string rest_after(size_t n) const;
};

// Runs one command; returns "" or what is wrong with the line.
using Command = std::function<std::string(const Line &)>;

struct Driver {
    const char *name;        // for messages
    const char *module_path; // the module's shared object
    const char *usage;       // the machine options, for the usage message
    // One machine option; false when it is unknown or malformed.
    std::function<bool(const std::string &)> option;
    std::function<void()> build_machine;
    std::vector<std::pair<std::string, Command>> commands;
};

int run(const Driver &driver, int argc, char **argv);

// Prints one output line.
void say(const std::string &line);

// A whole decimal or 0x-prefixed number within [min, max].
bool parse_number(const std::string &text, long long min, long long max, long long &value);

// Decodes the escapes \n, \\ and \xHH; false on any other backslash.
bool unescape(const std::string &text, std::string &bytes);

} // namespace ksim
