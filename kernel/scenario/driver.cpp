// The scenario drivers' common part: option and script reading and the
// commands every module answers (load, unload, log, kmem).
#include "driver.h"

#include "ksim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ksim
{

// Each pass skips blanks, then one word, leaving pos on the blank behind word w. For "load  a=1"
// and n = 1, pos stops at 4 and the result is " a=1": just one blank is dropped, so any further
// spacing reaches the caller unchanged.
std::string Line::rest_after(size_t n) const
{
    size_t pos = 0;
    for (size_t w = 0; w < n; ++w) {
        pos = text.find_first_not_of(" \t", pos);
        pos = text.find_first_of(" \t", pos);
        if (pos == std::string::npos)
            return "";
    }
    return text.substr(pos + 1);
}

// Write errors are not looked at here; run checks the stream once, after the last command.
void say(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

bool parse_number(const std::string &text, long long min, long long max, long long &value)
{
    // strtoll would skip leading blanks and turn empty text into 0, so both are refused
    // beforehand.
    if (text.empty() || text.find_first_of(" \t") != std::string::npos)
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old error would make a
    // good number fail.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 0);
    // value is already overwritten when this returns false, so callers must not rely on it then.
    return *end == '\0' && errno == 0 && value >= min && value <= max;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// text and bytes must be different strings, since bytes is cleared first. On failure it keeps what
// was decoded up to the bad escape.
bool unescape(const std::string &text, std::string &bytes)
{
    bytes.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 == text.size())
            return false;
        char c = text[++i];
        if (c == 'n') {
            bytes += '\n';
        } else if (c == '\\') {
            bytes += '\\';
        } else if (c == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // "\x41" gives 4 * 16 + 1 = 65, the letter A. Two digits are required, and i moves
            // past both.
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

static std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", pos);
        // For the last word end may be npos; substr then stops at the end of the text, and the
        // next search from npos ends the loop.
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

static std::string cmd_load(const Driver &d, const Line &line)
{
    for (size_t i = 1; i < line.words.size(); ++i)
        if (line.words[i].find('=') == std::string::npos)
            return "load takes name=value parameters";
    // A failed load is ordinary output, not a script error, so a scenario can expect it.
    say("load: " + std::to_string(ksim_module_load(d.module_path, line.rest_after(1).c_str())));
    return "";
}

static std::string cmd_log()
{
    std::string text = ksim_log_take();
    if (text.empty()) {
        say("log: (none)");
        return "";
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        say("log: " + text.substr(pos, end - pos));
        // Stepping over the newline means a final one adds no empty line: "a\nb\n" prints two.
        pos = end + 1;
    }
    return "";
}

static std::string common_command(const Driver &d, const Line &line, bool &known)
{
    const std::string &cmd = line.words[0];
    known = true;
    if (cmd == "load")
        return cmd_load(d, line);
    // load has returned by now because it alone takes arguments. Something like "xmit 100" leaves
    // known false and goes on to the module's own commands.
    if (line.words.size() != 1) {
        known = cmd == "unload" || cmd == "log" || cmd == "kmem";
        return known ? cmd + " takes no arguments" : "";
    }
    if (cmd == "unload")
        say("unload: " + std::to_string(ksim_module_unload()));
    else if (cmd == "log")
        return cmd_log();
    else if (cmd == "kmem")
        say("kmem: " + std::to_string(ksim_kmem_blocks()));
    else
        known = false;
    return "";
}

static std::string run_line(const Driver &d, const Line &line)
{
    bool known = false;
    std::string err = common_command(d, line, known);
    if (known)
        return err;
    // The common commands are tried first, so a module command named like one of them is never
    // reached.
    for (const auto &[name, command] : d.commands)
        if (name == line.words[0])
            return command(line);
    return "unknown command " + line.words[0];
}

static int usage(const Driver &d)
{
    // The format supplies the outermost brackets, so d.usage separates several options with "] [".
    std::fprintf(stderr, "usage: %s [%s] < script\n", d.name, d.usage);
    return 2;
}

int run(const Driver &d, int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (!d.option(argv[i])) {
            std::fprintf(stderr, "%s: bad option %s\n", d.name, argv[i]);
            return usage(d);
        }
    // All options are read before the machine is built, and it is built once, before the first
    // command.
    d.build_machine();

    std::string text;
    for (long number = 1; std::getline(std::cin, text); ++number) {
        Line line{text, split(text)};
        if (line.words.empty() || line.words[0][0] == '#')
            continue;
        std::string err = run_line(d, line);
        if (!err.empty()) {
            // Flushing first puts the output of earlier commands ahead of the message when both
            // streams share a destination.
            std::fflush(stdout);
            std::fprintf(stderr, "%s: line %ld: %s: %s\n", d.name, number, err.c_str(),
                         text.c_str());
            return 2;
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror((std::string(d.name) + ": standard output").c_str());
        return 1;
    }
    return 0;
}

} // namespace ksim
