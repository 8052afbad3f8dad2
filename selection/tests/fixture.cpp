#include "fixture.h"

#include <gtest/gtest.h>

#include <optella.h>

#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sel
{

const char standard_database[] = R"(<?xml version="1.0"?>
<database>
  <entry name="editor" link="@/links/editor">
    <candidate path="/usr/bin/vi" priority="50"/>
    <candidate path="/usr/bin/nano" priority="40"/>
  </entry>
  <entry name="editor.1" link="@/links/editor.1" parent="editor">
    <candidate path="/usr/share/man/man1/vi.1" priority="50"/>
  </entry>
  <entry name="pager" link="@/links/pager" current="/bin/more">
    <candidate path="/bin/less" priority="77"/>
    <candidate path="/bin/more" priority="-3"/>
  </entry>
  <entry name="awk" link="@/links/awk"/>
  <entry name="Zed" link="@/links/Zed">
    <candidate path="/usr/bin/zed" priority="2147483647"/>
  </entry>
</database>
)";

const char list_usage[] =
    "usage:optella-list [-hvaSsP] [--help] [--version] [optella...]\n"
    "  -h, --help             display help screen\n"
    "  -v, --version          display version information\n"
    "  -c, --config  [name]   use name as an optella config file\n"
    "  -a, --all\t\tlist all possible optella (only masters)\n"
    "  -S, --with-slaves\tlist all possible optella with slaves (only with -a option)\n"
    "  -d, --display      synonim to \"-s\" option name from old optella\n"
    "  -s, --show\t\tshow information of alternative(s)\n"
    "  -C, --with-candidates show with possible candidates (only with -s option)\n"
    "  -D, --with-deps    show dependency (master-slave) information (only with -s option)\n";

const char setup_usage[] =
    "usage:optella-setup [-hvVamcL] [--help] [--version] [--...] [optella...]\n"
    "  -h, --help                   display help screen\n"
    "  -v, --version                display version information\n"
    "  -V, --verbose                verbose output\n"
    "  -c, --config  [name]   use name as an optella config file\n"
    "  -m, --manual  [curr-candidate]  switch to manual mode, setup current candidate as "
    "curr-candidate\n"
    "  -a, --auto     switch to auto mode, action by default \n"
    "  -L, --no-lock \t\t  don't lock database (for debug purposes) \n"
    "note: you can setup only one alternative into manual mode \n";

Fixture::Fixture(const std::string &xml) : config(tmp / "optella.xml"), db(tmp / "db")
{
    mkdir(db.c_str(), 0755);
    mkdir(path("links").c_str(), 0755);
    tsup::write_file(config, "<optella><directories><current>" + db +
                                 "</current></directories></optella>\n");
    if (!xml.empty())
        tsup::write_file(db + "/database.xml", expand(xml));
    if (symlink("/bin/more", path("links/pager").c_str()) != 0)
        ADD_FAILURE() << "cannot make the fixture's link";
}

std::string Fixture::database() const
{
    return tsup::read_file_or_empty(db + "/database.xml");
}

std::string Fixture::modes() const
{
    OptellaStorage storage(db, Kelp::FileLock::shared_lock);
    storage.parse();
    std::string out;
    for (const auto &[name, alt] : storage.entries)
        out += (out.empty() ? "" : " ") + name + ":" +
               (alt->current().empty() ? "auto" : alt->current());
    return out;
}

std::string Fixture::expand(const std::string &text) const
{
    std::string out;
    for (char c : text)
        out += c == '@' ? tmp.path() : std::string(1, c);
    return out;
}

tsup::Command Fixture::command(const std::string &program,
                               const std::vector<std::string> &args) const
{
    tsup::Command cmd;
    cmd.argv = {tsup::bin(program), "-c", config};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.set_env = {"LC_ALL=C"};
    cmd.timeout_seconds = 30;
    return cmd;
}

tsup::Result Fixture::run(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input) const
{
    tsup::Command cmd = command(program, args);
    cmd.input = input;
    return tsup::run(cmd);
}

std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

std::set<std::string> entries_of(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string line;
    for (const auto &a : args)
        line += a + " ";
    return line;
}

void expect_run(const tsup::Result &r, const std::vector<std::string> &args, const std::string &out,
                const std::string &err, int status)
{
    std::string line = joined(args);
    EXPECT_EQ(r.out, out) << line;
    if (err == "*")
        EXPECT_NE(r.err, "") << line;
    else
        EXPECT_EQ(r.err, err) << line;
    EXPECT_TRUE(r.exited) << line;
    EXPECT_EQ(r.status, status) << line;
}

} // namespace sel
