// Runs the scenario files of one module through its scenario driver.
//
// A scenario file is a table of cases.  Each case opens with "== title";
// an optional "args: ..." line gives the driver's machine options and an
// optional "status: N" its expected exit status (default 0).  Then comes
// the script with the expected output beside it, one command a line:
//
//   write 1 V\n            | write: 2
//   log                    | log: <2>first line
//                          | log: second line
//
// Left of the first '|' is the script line, right of it the output line it
// prints; a line that starts with '|' adds an output line to the command
// above.  A script line without '|' prints nothing (the malformed line that
// ends a run).  Lines starting with '#' and blank lines are comments.
#include "files.h"
#include "names.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Scenario {
    std::string name; // file stem and title, for the test's name
    std::string where;
    std::vector<std::string> args;
    int status = 0;
    std::string script;
    std::string expected;
};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : s + " ") {
        if (c != ' ' && c != '\t') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

std::string test_name(const std::string &stem, const std::string &title)
{
    return stem + "_" + tsup::case_name(title);
}

// Problems with the file itself are reported as a case that fails.
void read_file(const std::filesystem::path &path, std::vector<Scenario> &out)
{
    std::istringstream in(tsup::read_file_or_empty(path));
    std::string line;
    int number = 0;
    Scenario *cur = nullptr;
    auto bad = [&](const std::string &why) {
        Scenario s;
        s.name = test_name(path.stem().string(), "line_" + std::to_string(number));
        s.where = path.string() + ":" + std::to_string(number) + ": " + why;
        s.status = -1;
        out.push_back(s);
    };
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        if (t.rfind("==", 0) == 0) {
            out.emplace_back();
            cur = &out.back();
            cur->name = test_name(path.stem().string(), trim(t.substr(2)));
            cur->where = path.string() + ":" + std::to_string(number);
        } else if (cur == nullptr) {
            bad("a line before the first case");
        } else if (t.rfind("args:", 0) == 0) {
            cur->args = split(t.substr(5));
        } else if (t.rfind("status:", 0) == 0) {
            cur->status = std::stoi(t.substr(7));
        } else {
            size_t bar = t.find('|');
            std::string cmd = trim(t.substr(0, bar));
            if (!cmd.empty())
                cur->script += cmd + "\n";
            if (bar != std::string::npos)
                cur->expected += trim(t.substr(bar + 1)) + "\n";
        }
    }
}

std::vector<Scenario> all_scenarios()
{
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(KSIM_SCENARIOS))
        if (e.path().extension() == ".ksim")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Scenario> out;
    for (const auto &f : files)
        read_file(f, out);
    return out;
}

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.where;
}

class scenario : public testing::TestWithParam<Scenario>
{
};

TEST_P(scenario, prints_what_the_table_expects)
{
    const Scenario &s = GetParam();
    ASSERT_NE(s.status, -1) << s.where;
    std::vector<std::string> argv{KSIM_DRIVER};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    tsup::Result r = tsup::run(argv, s.script);
    SCOPED_TRACE(s.where);
    EXPECT_EQ(r.out, s.expected);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, s.status) << r.err;
    if (s.status == 0)
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(file, scenario, testing::ValuesIn(all_scenarios()),
                         [](const testing::TestParamInfo<Scenario> &info) {
                             return info.param.name;
                         });

} // namespace
