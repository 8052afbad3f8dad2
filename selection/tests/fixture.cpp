// The selection tests' fixture: the standard database and the usage texts
// the programs must print; a temporary directory with a database and the
// configuration file that points the programs at it; readers that show the
// database, its modes and its links in the short form the test tables
// write ("@" for the directory); and the programs run against it as real
// processes.
#include "fixture.h"

#include <gtest/gtest.h>

#include <optella.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sel
{

// The shapes the programs must cope with: two candidates, a slave, a manual choice, an entry with
// no candidate, a negative priority and the largest 32-bit signed one. The current choice of
// "pager" matches the link that the constructor makes.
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

// Tabs, runs of blanks and spelling are part of the expected bytes: expect_run compares the whole
// output, so tidying a line here makes it differ.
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

// Some lines end in a blank before the newline, and the line for -m is two literals that join into
// one.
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

const char register_usage[] =
    "usage:optella-register [-hvVf] [-c config] --add name link path priority\n"
    "                       [--slave name link path]...\n"
    "       optella-register [-hvVf] [-c config] --remove name path\n"
    "  -h, --help             display help screen\n"
    "  -v, --version          display version information\n"
    "  -c, --config  [name]   use name as an optella config file\n"
    "  -V, --verbose          show each change of a link\n"
    "  -f, --force            change a link or slave the database holds, take over links\n"
    "  --add                  add candidate path of entry name, whose link is link\n"
    "  --slave                with --add: the candidate of a slave that goes with it\n"
    "  --remove               remove candidate path of entry name and its slaves'\n";

const char update_usage[] = "usage:optella-update [-hvnVf] [-c config]\n"
                            "  -h, --help             display help screen\n"
                            "  -v, --version          display version information\n"
                            "  -c, --config  [name]   use name as an optella config file\n"
                            "  -n, --dry-run          show what would change, change nothing\n"
                            "  -V, --verbose          show each change\n"
                            "  -f, --force            take over links that point elsewhere\n";

// Both paths are built from tmp, so tmp must stay declared before config and db in the class:
// members are initialised in declaration order.
Fixture::Fixture(const std::string &xml) : config(tmp / "optella.xml"), db(tmp / "db")
{
    mkdir(db.c_str(), 0755);
    mkdir(path("links").c_str(), 0755);
    tsup::write_file(config, "<optella><directories><current>" + db +
                                 "</current></directories></optella>\n");
    if (!xml.empty())
        tsup::write_file(db + "/database.xml", expand(xml));
    // Made whatever xml holds, so a test with its own database has this link too and must remove
    // it if it counts links. A symbolic link needs no existing target, so /bin/more may be absent.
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
    // An empty current() means auto mode. The standard database gives "Zed:auto awk:auto
    // editor:auto editor.1:auto pager:/bin/more".
    for (const auto &[name, alt] : storage.entries)
        out += (out.empty() ? "" : " ") + name + ":" +
               (alt->current().empty() ? "auto" : alt->current());
    // Unlike entries() and links(), this keeps full paths: a candidate below the fixture's
    // directory does not appear with "@".
    return out;
}

std::string Fixture::entries() const
{
    OptellaStorage storage(db, Kelp::FileLock::shared_lock);
    storage.parse();
    std::string out;
    // For the standard "pager" this appends "pager @/links/pager =/bin/more /bin/less:77
    // /bin/more:-3", once shortened. The parent is null for a master, and a candidate tied to no
    // master's candidate gets no ">" part.
    for (const auto &[name, alt] : storage.entries) {
        out += (out.empty() ? "" : "; ") + name + " " + alt->link();
        if (alt->parent)
            out += " <" + alt->parent->name();
        if (!alt->current().empty())
            out += " =" + alt->current();
        for (const auto &[path, c] : alt->candidates)
            out += " " + path + ":" + std::to_string(c->priority) +
                   (c->master.empty() ? "" : ">" + c->master);
    }
    return shorten(out);
}

std::string Fixture::links() const
{
    // readdir gives names in no fixed order; the set sorts them, so the result can be compared as
    // one string. Names that begin with a dot are left out, hidden leftovers included: entries_of
    // shows those.
    std::set<std::string> names;
    if (DIR *d = opendir(path("links").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    std::string out;
    for (const std::string &name : names) {
        char buf[4096];
        ssize_t n = readlink(path("links/" + name).c_str(), buf, sizeof buf);
        // readlink adds no terminating NUL, so the string is built from the length n. A name that
        // is a plain file or a directory makes it fail and still appears, as "(not a link)".
        out += (out.empty() ? "" : " ") + name + "->" +
               (n < 0 ? "(not a link)" : std::string(buf, static_cast<size_t>(n)));
    }
    return shorten(out);
}

void Fixture::make_files(const std::vector<std::string> &paths) const
{
    for (const std::string &p : paths) {
        std::string full = expand(p);
        // The search starts behind the directory's own slash, so only parents below it are made;
        // each path must therefore begin with "@/". With "/tmp/x" as the directory, "@/bin/vi"
        // starts at 7, finds the slash at 10 and makes "/tmp/x/bin". For a parent that exists
        // already mkdir just fails, so paths may share one.
        for (size_t slash = tmp.path().size() + 1;
             (slash = full.find('/', slash)) != std::string::npos; ++slash)
            mkdir(full.substr(0, slash).c_str(), 0755);
        tsup::write_file(full, "");
    }
}

std::string Fixture::shorten(const std::string &text) const
{
    std::string out = text;
    // The step forward passes the "@" just written, so the search goes on behind it.
    for (size_t at = 0; (at = out.find(tmp.path(), at)) != std::string::npos; ++at)
        out.replace(at, tmp.path().size(), "@");
    return out;
}

// Each "@" is replaced and there is no escape, so a fixture text cannot hold a literal one. Other
// bytes pass unchanged, those above 0x7f included.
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
    // The configuration must stay at index 2: a test that points a program at another file
    // overwrites that element.
    cmd.argv = {tsup::bin(program), "-c", config};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // Messages from the system, such as strerror's, stay in their untranslated form, which tests
    // can compare exactly.
    cmd.set_env = {"LC_ALL=C"};
    cmd.timeout_seconds = 30;
    return cmd;
}

// A test that must change the argument list or wrap the program takes command() instead and starts
// the result itself.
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
    // A missing path and one that is not a symbolic link both give "(none)". The target is not
    // shortened.
    return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

// Hidden names count here, so a temporary file left behind shows up. A directory that cannot be
// opened gives an empty set, the same as an empty one.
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

std::string strace_missing()
{
    if (access("/usr/bin/strace", X_OK) != 0)
        return "needs strace";
    // An installed strace may still be forbidden to trace, as in some containers, so a trivial
    // program is traced to find out.
    tsup::Result r = tsup::run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"});
    return r.exited && r.status == 0 ? "" : "needs strace, which cannot trace here: " + r.err;
}

tsup::Command under_strace(tsup::Command cmd, const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {"/usr/bin/strace", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    // Put in front, so the program keeps its own arguments behind "--": strace -qq, the options,
    // "--", program, -c, config and the rest. Indexes into argv shift, so any change by position
    // must come before this call.
    cmd.argv.insert(cmd.argv.begin(), argv.begin(), argv.end());
    // The leak checker of a sanitizer build cannot run under a tracer.
    const char *asan = getenv("ASAN_OPTIONS");
    // The caller's options are kept and the new one goes last, after a colon: "a=1" becomes
    // "a=1:detect_leaks=0", while an unset or empty variable gives "detect_leaks=0" alone.
    cmd.set_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          (asan && *asan ? ":" : "") + "detect_leaks=0");
    return cmd;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string line;
    for (const auto &a : args)
        line += a + " ";
    return line;
}

// The checks do not stop at the first mismatch, so one failing run reports its output, message and
// status together, each labelled with the arguments. Only err has a wildcard; out must match
// exactly.
void expect_run(const tsup::Result &r, const std::vector<std::string> &args, const std::string &out,
                const std::string &err, int status)
{
    std::string line = joined(args);
    EXPECT_EQ(r.out, out) << line;
    if (err == "*")
        EXPECT_NE(r.err, "") << line;
    else
        EXPECT_EQ(r.err, err) << line;
    // Checked apart from the status, so that a run ended by a signal is not taken for one that
    // returned a number.
    EXPECT_TRUE(r.exited) << line;
    EXPECT_EQ(r.status, status) << line;
}

} // namespace sel
