/*
 * optella-register - add and remove candidates of the selection database,
 * as packages' maintainer scripts do.
 *
 * Usage: optella-register [-hvVf] [-c CONFIG] --add NAME LINK PATH PRIORITY
 *                         [--slave NAME LINK PATH]...
 *        optella-register [-hvVf] [-c CONFIG] --remove NAME PATH
 *
 * --add makes PATH a candidate of entry NAME (made with its LINK when new)
 * at PRIORITY, and each slave's PATH the candidate of that slave of NAME
 * that goes with it: what the package says now replaces what the database
 * held of PATH's registration, its slaves included.  --remove takes PATH
 * from NAME, with the slaves' candidates that go with it; an entry left
 * without candidates leaves the database.  Then the links of the entries
 * touched are brought in line, as optella-update does.  Maintainer scripts
 * run again after failures and on upgrades, so doing what is done already
 * changes nothing and succeeds.  What would change a link or a slave that
 * other candidates rely on is refused, naming both, unless -f says to; a
 * link that is another entry's, however spelt, always is.  The database is
 * changed under its exclusive lock; no link points at what a change takes
 * away when it is stored, and the links it adds follow it.
 */
#include "program.h"
#include "apply.h"
#include "checks.h"
#include "links.h"

#include <optella.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>

namespace
{

const char register_usage_text[] =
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

// Codes of the long options that have no letter.
enum { register_opt_add = 256, register_opt_remove, register_opt_slave };

const option register_long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"config", required_argument, nullptr, 'c'},
    {"verbose", no_argument, nullptr, 'V'},
    {"force", no_argument, nullptr, 'f'},
    {"add", no_argument, nullptr, register_opt_add},
    {"remove", no_argument, nullptr, register_opt_remove},
    {"slave", no_argument, nullptr, register_opt_slave},
    {nullptr, 0, nullptr, 0},
};

struct register_slave {
    std::string name, link, path;
};

enum register_action { action_none, action_add, action_remove };

struct register_options : apply_options {
    std::string config = selection_default_config;
    register_action action = action_none;
    std::string name, link, path;
    int32_t priority = 0;
    std::vector<register_slave> slaves;
    std::string database; // the database directory
};

int register_usage_error(const std::string &complaint)
{
    fprintf(stderr, "optella-register: %s\n", complaint.c_str());
    fputs(register_usage_text, stdout);
    return 1;
}

// Takes the n words behind an option that has several; false when fewer
// are left.
bool register_words(int argc, char **argv, int n, std::vector<std::string> &words)
{
    if (optind + n > argc)
        return false;
    words.assign(argv + optind, argv + optind + n);
    optind += n;
    return true;
}

// Reads --add, --remove or --slave and the words behind it.  Returns -1 to
// go on, or 1 after a complaint.
int register_parse_action(int c, int argc, char **argv, register_options &opt)
{
    std::vector<std::string> w;
    if (c == register_opt_slave) {
        if (opt.action != action_add)
            return register_usage_error("--slave follows --add");
        if (!register_words(argc, argv, 3, w))
            return register_usage_error("--slave needs name link path");
        opt.slaves.push_back({w[0], w[1], w[2]});
        return -1;
    }
    if (opt.action != action_none)
        return register_usage_error("one --add or --remove per run");
    if (c == register_opt_remove) {
        if (!register_words(argc, argv, 2, w))
            return register_usage_error("--remove needs name path");
        opt.action = action_remove;
        opt.name = w[0];
        opt.path = w[1];
        return -1;
    }
    if (!register_words(argc, argv, 4, w))
        return register_usage_error("--add needs name link path priority");
    if (!OptellaStorage::parse_priority(w[3].c_str(), opt.priority))
        return register_usage_error("priority \"" + w[3] + "\" is not a 32-bit integer");
    opt.action = action_add;
    opt.name = w[0];
    opt.link = w[1];
    opt.path = w[2];
    return -1;
}

// Names, links and paths that the database could not take, or that clash
// among themselves.  Returns -1 when all is well, or 1 after a complaint.
int register_check_words(const register_options &opt)
{
    using selection_io::shown;
    std::set<std::string> names = {opt.name}, links;
    if (opt.action == action_add)
        links.insert(opt.link);
    std::vector<std::string> paths = {opt.path};
    if (opt.action == action_add)
        paths.push_back(opt.link);
    for (const register_slave &s : opt.slaves) {
        if (!names.insert(s.name).second)
            return register_usage_error("entry \"" + shown(s.name) + "\" given twice");
        if (!links.insert(s.link).second)
            return register_usage_error("link " + shown(s.link) + " given twice");
        paths.push_back(s.link);
        paths.push_back(s.path);
    }
    if (opt.name.empty() || names.count(""))
        return register_usage_error("an entry name is empty");
    for (const std::string &n : names)
        if (const char *fault = selection_io::text_fault(n))
            return register_usage_error("entry name \"" + shown(n) + "\" " + fault);
    // What --remove names is only looked up: an older version wrote paths
    // of shapes that may no longer be written, and they must still go.
    for (const std::string &p : paths)
        if (const char *fault = opt.action == action_add ? selection_io::path_fault(p)
                                                         : selection_io::path_read_fault(p))
            return register_usage_error("\"" + shown(p) + "\" " + fault);
    for (const std::string &l : links)
        if (const char *fault = selection_io::link_length_fault(l))
            return register_usage_error("link \"" + shown(l) + "\" " + fault);
    return -1;
}

// Reads the options one at a time, as they come.  Returns -1 to go on, or
// the exit status of a run that ends here.
// Shaped like optella-update's loop but not shared: each switch shows all its options.
int register_parse_options(int argc, char **argv, register_options &opt)
{
    opt.program = "optella-register";
    int c;
    // "+": operands end the options, so that words of --add that begin
    // with "-" (a negative priority) stay where they are.
    while ((c = getopt_long(argc, argv, "+hvVfc:", register_long_options, nullptr)) != -1) {
        int status = -1;
        if (selection_help_or_version(c, "optella-register", register_usage_text))
            return 0;
        switch (c) {
        case 'c':
            opt.config = optarg;
            break;
        case 'V':
            opt.verbose = true;
            break;
        case 'f':
            opt.force = true;
            break;
        case register_opt_add:
        case register_opt_remove:
        case register_opt_slave:
            status = register_parse_action(c, argc, argv, opt);
            break;
        default:
            fputs(register_usage_text, stdout);
            return 1;
        }
        if (status >= 0)
            return status;
    }
    if (optind < argc)
        return register_usage_error("unexpected argument \"" + std::string(argv[optind]) + "\"");
    if (opt.action == action_none)
        return register_usage_error("nothing to do: give --add or --remove");
    return register_check_words(opt);
}

Alternative *register_find(OptellaStorage &storage, const std::string &name)
{
    auto found = storage.entries.find(name);
    return found == storage.entries.end() ? nullptr : found->second;
}

// Complains about one difference between the request and the database.
// Returns 1 when it stops the run, 0 when -f lets it through.
int register_differs(const register_options &opt, bool forceable, const std::string &text)
{
    if (forceable && opt.force)
        return 0;
    fprintf(stderr, "optella-register: %s%s\n", text.c_str(),
            forceable ? " (use --force to change it)" : "");
    return 1;
}

std::set<std::string> register_candidate_paths(const Alternative &alt)
{
    std::set<std::string> paths;
    for (const auto &candidate : alt.candidates)
        paths.insert(candidate.first);
    return paths;
}

// The candidates of a slave that belong to the master's candidate path:
// those that go with it.
std::set<std::string> register_going_with(const Alternative &slave, const std::string &path)
{
    std::set<std::string> paths;
    for (const auto &[candidate, c] : slave.candidates)
        if (c->master == path)
            paths.insert(candidate);
    return paths;
}

// Whether the entry has candidates besides those of the registration of
// the master's candidate path: then others rely on its link too.
bool register_shared(const Alternative &alt, const std::string &path)
{
    for (const auto &[candidate, c] : alt.candidates)
        if (alt.parent ? c->master != path : candidate != path)
            return true;
    return false;
}

// Whether two spellings name one link (see link_identity).
bool register_same_link(const std::string &a, const std::string &b)
{
    return a == b || link_identity(a) == link_identity(b);
}

// The differences of one slave of the request from the database.
int register_check_slave(const register_options &opt, OptellaStorage &storage,
                         const register_slave &s, const Alternative *master)
{
    const Alternative *alt = register_find(storage, s.name);
    if (!alt)
        return 0;
    int problems = 0;
    if (!alt->parent || alt->parent != master)
        problems += register_differs(
            opt, alt->slaves.empty(),
            s.name + ": " +
                (alt->parent ? "a slave of " + alt->parent->name() : std::string("a master")) +
                " in the database, not a slave of " + opt.name);
    else if (!register_same_link(alt->link(), s.link) && register_shared(*alt, opt.path))
        problems +=
            register_differs(opt, true,
                             s.name + ": link " + alt->link() + " in the database, not " + s.link +
                                 ", and other candidates of " + opt.name + " have it");
    for (const auto &[path, candidate] : alt->candidates)
        if (path == s.path && !candidate->master.empty() && candidate->master != opt.path)
            problems +=
                register_differs(opt, true,
                                 s.name + ": " + s.path + " goes with " + candidate->master +
                                     " in the database, not with " + opt.path);
    return problems;
}

// Every difference of an --add from the database, each complained about.
// Returns the number of those that -f does not let through.
int register_check_add(const register_options &opt, OptellaStorage &storage)
{
    int problems = 0;
    const Alternative *master = register_find(storage, opt.name);
    if (master && master->parent)
        problems += register_differs(opt, false,
                                     opt.name + ": a slave of " + master->parent->name() +
                                         " in the database, not a master");
    else if (master && !register_same_link(master->link(), opt.link) &&
             register_shared(*master, opt.path))
        problems +=
            register_differs(opt, true,
                             opt.name + ": link " + master->link() + " in the database, not " +
                                 opt.link + ", and its other candidates have it");
    for (const register_slave &s : opt.slaves)
        problems += register_check_slave(opt, storage, s, master);
    return problems;
}

// One link, however it is spelt, is managed by one entry.  Each link of the
// request is compared with the links of every other entry as the request
// leaves them.  Returns the number of clashes, each complained about.
int register_check_same_links(const register_options &opt, OptellaStorage &storage)
{
    std::map<std::string, std::string> wanted = {{opt.name, opt.link}};
    for (const register_slave &s : opt.slaves)
        wanted[s.name] = s.link;
    std::map<std::string, std::pair<std::string, std::string>> by_identity; // -> entry, link
    for (const auto &[name, alt] : storage.entries)
        if (!wanted.count(name))
            by_identity.emplace(link_identity(alt->link()), std::make_pair(name, alt->link()));
    int problems = 0;
    for (const auto &[name, link] : wanted) {
        auto [other, fresh] = by_identity.emplace(link_identity(link), std::make_pair(name, link));
        if (fresh)
            continue;
        const auto &[owner, spelt] = other->second;
        fprintf(stderr, "optella-register: %s: link %s is the link of %s%s\n", name.c_str(),
                link.c_str(), owner.c_str(),
                spelt == link ? "" : (" (spelt " + spelt + ")").c_str());
        ++problems;
    }
    return problems;
}

// What a change takes from the database: for each link, the targets that
// its entry no longer has.  Before the change is stored, no link may point
// at one of them, or a kill before the links are brought in line would
// leave one that no later run would count as its own.
using register_forgotten = std::vector<std::pair<std::string, std::set<std::string>>>;

// The entry name as the request wants it: made when missing, else given the
// link and parent asked for.  changed is set when something changed.
Alternative *register_entry(OptellaStorage &storage, const std::string &name,
                            const std::string &link, Alternative *parent, bool &changed,
                            register_forgotten &forgotten)
{
    Alternative *alt = register_find(storage, name);
    if (!alt) {
        changed = true;
        return storage.add_entry(name, link, parent);
    }
    if (alt->link() != link) {
        // Spelt anew (an older version's "//", say), the link stays.
        if (!register_same_link(alt->link(), link))
            forgotten.push_back({alt->link(), register_candidate_paths(*alt)});
        storage.set_link(alt, link);
        changed = true;
    }
    if (alt->parent != parent) {
        storage.set_parent(alt, parent);
        changed = true;
    }
    return alt;
}

void register_candidate(OptellaStorage &storage, Alternative *alt, const std::string &path,
                        const Candidate &wanted, bool &changed)
{
    auto found = alt->candidates.find(path);
    if (found != alt->candidates.end() && found->second->priority == wanted.priority &&
        found->second->master == wanted.master)
        return;
    storage.set_candidate(alt, path, wanted);
    changed = true;
}

// Takes path from alt, saying so when it was the manual choice; records it
// among alt's removed candidates.
void register_take(const register_options &opt, OptellaStorage &storage, Alternative *alt,
                   const std::string &path, std::map<Alternative *, std::set<std::string>> &taken)
{
    if (alt->current() == path)
        fprintf(stderr, "%s: %s: manual choice %s removed, back to automatic mode\n", opt.program,
                alt->name().c_str(), path.c_str());
    storage.remove_candidate(alt, path);
    taken[alt].insert(path);
}

// Takes alt out of the database; its link goes when it points at one of its
// candidates, removed now or before.
void register_drop(OptellaStorage &storage, Alternative *alt, std::set<std::string> removed,
                   register_forgotten &forgotten)
{
    removed.merge(register_candidate_paths(*alt));
    forgotten.push_back({alt->link(), removed});
    storage.remove_entry(alt);
}

// The slaves of master that the request no longer names lose their
// candidates that go with path; a slave left without candidates leaves.
void register_drop_unnamed(const register_options &opt, OptellaStorage &storage,
                           Alternative *master, bool &changed, register_forgotten &forgotten)
{
    std::set<std::string> named;
    for (const register_slave &s : opt.slaves)
        named.insert(s.name);
    const std::map<std::string, Alternative *> slaves = master->slaves;
    std::map<Alternative *, std::set<std::string>> taken;
    for (const auto &[name, slave] : slaves) {
        if (named.count(name))
            continue;
        for (const std::string &path : register_going_with(*slave, opt.path))
            register_take(opt, storage, slave, path, taken);
        if (!taken.count(slave))
            continue;
        changed = true;
        if (slave->candidates.empty())
            register_drop(storage, slave, taken[slave], forgotten);
        else
            forgotten.push_back({slave->link(), taken[slave]});
    }
}

// The database file as it is: a store that failed but replaced it has
// made the change, only not surely on disk.
std::pair<dev_t, ino_t> register_database_file(const register_options &opt)
{
    struct stat st;
    if (stat((opt.database + "/database.xml").c_str(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

// Removes the links that point at what the change takes away, then stores
// the change.  When it cannot be stored, the links changed since the last
// store (these, and those that the change made point elsewhere before) are
// put back, so that they agree with the database, which is as it was.
// Returns 0, or 1 after a complaint about a link.
int register_store(const register_options &opt, OptellaStorage &storage,
                   const register_forgotten &forgotten, bool changed)
{
    int status = 0;
    for (const auto &[link, targets] : forgotten)
        status |= apply_remove(opt, link, targets);
    if (changed) {
        const auto before = register_database_file(opt);
        try {
            storage.store();
        } catch (...) {
            if (register_database_file(opt) == before)
                apply_undo(opt);
            throw;
        }
    }
    apply_forget();
    return status;
}

// The request replaces what the database holds of the registration of
// path: its priority and its slaves, which may point elsewhere, be renamed
// or be left out.
int register_add(const register_options &opt, OptellaStorage &storage)
{
    if (register_check_add(opt, storage) != 0)
        return 1;
    bool changed = false;
    register_forgotten forgotten;
    if (Alternative *old = register_find(storage, opt.name))
        register_drop_unnamed(opt, storage, old, changed, forgotten);
    if (register_check_same_links(opt, storage) != 0)
        return 1;
    Alternative *master = register_entry(storage, opt.name, opt.link, nullptr, changed, forgotten);
    register_candidate(storage, master, opt.path, {opt.priority, ""}, changed);
    std::map<Alternative *, std::set<std::string>> taken;
    for (const register_slave &s : opt.slaves) {
        Alternative *slave = register_entry(storage, s.name, s.link, master, changed, forgotten);
        for (const std::string &path : register_going_with(*slave, opt.path))
            if (path != s.path)
                register_take(opt, storage, slave, path, taken);
        if (taken.count(slave))
            forgotten.push_back({slave->link(), taken[slave]});
        register_candidate(storage, slave, s.path, {opt.priority, opt.path}, changed);
    }
    changed |= !taken.empty();
    changed |= apply_reset_stale(opt, storage, *master);
    for (const auto &slave : master->slaves)
        changed |= apply_reset_stale(opt, storage, *slave.second);
    int status = register_store(opt, storage, forgotten, changed);
    status |= apply_entry(opt, *master);
    for (const auto &slave : master->slaves)
        status |= apply_entry(opt, *slave.second);
    return status;
}

int register_remove(const register_options &opt, OptellaStorage &storage)
{
    Alternative *alt = register_find(storage, opt.name);
    if (!alt || !alt->candidates.count(opt.path))
        return 0;
    std::map<Alternative *, std::set<std::string>> taken;
    register_take(opt, storage, alt, opt.path, taken);
    for (const auto &slave : alt->slaves)
        for (const std::string &path : register_going_with(*slave.second, opt.path))
            register_take(opt, storage, slave.second, path, taken);

    // An entry without candidates leaves, and a master takes its slaves
    // along: a slave has nothing to follow without it.
    register_forgotten forgotten;
    std::vector<Alternative *> stay;
    std::map<std::string, Alternative *> slaves = alt->slaves;
    for (const auto &[name, slave] : slaves)
        if (alt->candidates.empty() || slave->candidates.empty())
            register_drop(storage, slave, taken[slave], forgotten);
        else
            stay.push_back(slave);
    if (alt->candidates.empty())
        register_drop(storage, alt, taken[alt], forgotten);
    else
        stay.insert(stay.begin(), alt);
    // The links of the entries that stay already point where the change
    // wants them before it is stored: at a candidate that both the old
    // database and the new one hold.
    for (Alternative *a : stay)
        apply_reset_stale(opt, storage, *a);
    int status = 0;
    for (const auto &[link, targets] : forgotten)
        status |= apply_remove(opt, link, targets);
    for (Alternative *a : stay)
        status |= apply_entry(opt, *a, taken[a]);
    return status | register_store(opt, storage, {}, true);
}

int register_run(int argc, char **argv)
{
    register_options opt;
    int status = register_parse_options(argc, argv, opt);
    if (status >= 0)
        return status;

    opt.database = selection_database_directory(opt.config);
    OptellaStorage storage(opt.database, Kelp::FileLock::exclusive_lock);
    storage.parse();
    status = opt.action == action_add ? register_add(opt, storage) : register_remove(opt, storage);
    return status | apply_finish(opt);
}

} // namespace

int main(int argc, char **argv)
{
    return guarded_run("optella-register", register_run, argc, argv);
}
