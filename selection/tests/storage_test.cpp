// The database under contention and under kills: the lock that makes
// programs wait for each other and give up clearly, and the atomic
// replacement that leaves a whole database whenever a writer dies.
#include "fixture.h"

#include <optella.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

double seconds_since(double start)
{
    return tsup::now() - start;
}

// Lock files of an older version, open to all, that user nobody opens and
// holds locked with OPERATION (LOCK_SH or LOCK_EX) until the test ends.
struct HeldOldLockFiles : tsup::Background {
    HeldOldLockFiles(const sel::Fixture &fx, int operation)
    {
        tsup::write_file(fx.db + "/database.lock", "", 0644);
        tsup::write_file(fx.db + "/database.lock.gate", "", 0644);
        start([&fx, operation](const std::function<void()> &ready) {
            tsup::become_nobody();
            for (const char *name : {"/database.lock", "/database.lock.gate"}) {
                int fd = open((fx.db + name).c_str(), O_RDONLY);
                if (fd < 0 || flock(fd, operation) != 0)
                    _exit(1);
            }
            ready();
            pause();
        });
    }
};

std::string locked_message(const sel::Fixture &fx)
{
    return "runtime error: " + fx.db +
           "/database.lock: the database is locked by another process (gave up after 5 "
           "seconds)\n";
}

const std::string before = "Zed:auto awk:auto editor:auto editor.1:auto pager:/bin/more";

// Under another process's exclusive lock readers and writers wait a few
// seconds and then fail clearly, changing nothing; -L does not wait.
TEST(storage, waits_for_an_exclusive_lock_then_gives_up)
{
    sel::Fixture fx;
    int lock = open((fx.db + "/database.lock").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::vector<std::string> programs[] = {
        {"optella-setup", "-a", "pager"},
        {"optella-list", "-a"},
        {"optella-update"},
    };
    for (const auto &p : programs) {
        double start = tsup::now();
        tsup::Result r = fx.run(p[0], {p.begin() + 1, p.end()});
        double waited = seconds_since(start);
        EXPECT_GE(waited, 4.5) << p[0];
        EXPECT_LT(waited, 20) << p[0];
        EXPECT_EQ(r.out, "") << p[0];
        EXPECT_EQ(r.err, locked_message(fx)) << p[0];
        EXPECT_EQ(r.status, 1) << p[0];
    }
    EXPECT_FALSE(tsup::exists(fx.path("links/editor")));

    double start = tsup::now();
    tsup::Result r = fx.run("optella-setup", {"-L", "-a", "pager"});
    EXPECT_LT(seconds_since(start), 4); // well within the 5 seconds of a wait
    EXPECT_EQ(r.status, 0) << r.err;
    close(lock);
    EXPECT_EQ(fx.modes(), "Zed:auto awk:auto editor:auto editor.1:auto pager:auto");
}

// Readers share their lock; a writer waits for them.
TEST(storage, readers_share_and_keep_writers_out)
{
    sel::Fixture fx;
    int lock = open((fx.db + "/database.lock").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_EQ(flock(lock, LOCK_SH), 0);
    double start = tsup::now();
    tsup::Result r = fx.run("optella-list", {"-a"});
    EXPECT_LT(seconds_since(start), 4); // well within the 5 seconds of a wait
    EXPECT_EQ(r.out, "Zed\nawk\neditor\npager\n");
    r = fx.run("optella-setup", {"-m", "/bin/less", "pager"});
    EXPECT_EQ(r.err, locked_message(fx));
    EXPECT_EQ(r.status, 1);
    close(lock);
    EXPECT_EQ(fx.modes(), before);
}

// A writer holds the lock for a second after its change: a reader and a
// writer that come meanwhile wait for it and then see the change.
TEST(storage, waits_for_a_writer_and_sees_its_change)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string modes;
    } cases[] = {
        {{"optella-list", "-s", "pager"},
         "pager\n\tstatus: master\n\tmode: auto\n\tpoints to: /bin/more\n",
         "Zed:auto awk:auto editor:auto editor.1:auto pager:auto"},
        {{"optella-setup", "-m", "/usr/bin/nano", "editor"},
         "don't forget to run \"optella-update\" to apply changes\n",
         "Zed:auto awk:auto editor:/usr/bin/nano editor.1:auto pager:auto"},
    };
    for (const Case &c : cases) {
        sel::Fixture fx;
        tsup::Background writer([&fx](const std::function<void()> &ready) {
            OptellaStorage storage(fx.db, Kelp::FileLock::exclusive_lock);
            storage.parse();
            Alternative automatic("pager");
            storage.setup(storage.entries.at("pager"), &automatic);
            ready();
            sleep(1); // holds the lock: what the others wait for
        });
        ASSERT_TRUE(writer.ready());
        double start = tsup::now();
        tsup::Result r = fx.run(c.args[0], {c.args.begin() + 1, c.args.end()});
        EXPECT_GE(seconds_since(start), 0.5) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(fx.modes(), c.modes) << c.args[0];
        EXPECT_EQ(writer.wait(), 0) << c.args[0];
    }
}

// Only those who may change the database may lock it: the lock files are
// private to their owner from their creation (an older one open to all,
// which user nobody opened and holds, is replaced by a private one), so
// that another user can neither lock root out nor take part in locking; an
// unprivileged reader still reads, without a lock.
TEST(storage, only_the_owner_can_take_the_lock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run programs as another user";
    sel::Fixture fx;
    HeldOldLockFiles holder(fx, LOCK_SH);
    ASSERT_TRUE(holder.ready());
    double start = tsup::now();
    tsup::Result setup = fx.run("optella-setup", {"-a", "pager"});
    EXPECT_LT(seconds_since(start), 4); // well within the 5 seconds of a wait
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(sel::entries_of(fx.db),
              (std::set<std::string>{"database.xml", "database.lock", "database.lock.gate"}));
    for (const char *name : {"/database.lock", "/database.lock.gate"}) {
        struct stat st;
        ASSERT_EQ(stat((fx.db + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    tsup::Result r = tsup::run(
        tsup::as_nobody({"/usr/bin/flock", "-n", "-x", fx.db + "/database.lock", "true"}));
    EXPECT_NE(r.status, 0) << "user nobody locked the database";
    r = tsup::run(tsup::as_nobody(fx.command("optella-setup", {"-m", "/bin/less", "pager"})));
    EXPECT_EQ(r.err, "runtime error: " + fx.db +
                         "/database.lock: cannot open lock file: Permission denied\n");
    EXPECT_EQ(r.status, 1);
    r = tsup::run(tsup::as_nobody(fx.command("optella-list", {"-a"})));
    EXPECT_EQ(r.out, "Zed\nawk\neditor\npager\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fx.modes(), "Zed:auto awk:auto editor:auto editor.1:auto pager:auto");
}

// A reader locks through the same private file as the writers: while user
// nobody holds old lock files open to all, exclusively, root's listing
// gets through at once, and so does user nobody's own, without a lock.
TEST(storage, no_other_user_locks_a_reader_out)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run programs as another user";
    sel::Fixture fx;
    HeldOldLockFiles holder(fx, LOCK_EX);
    ASSERT_TRUE(holder.ready());
    for (bool as_nobody : {false, true}) {
        tsup::Command cmd = fx.command("optella-list", {"-a"});
        if (as_nobody)
            cmd = tsup::as_nobody(cmd);
        double start = tsup::now();
        tsup::Result r = tsup::run(cmd);
        EXPECT_LT(seconds_since(start), 4) << as_nobody; // well within the 5 seconds of a wait
        sel::expect_run(r, cmd.argv, "Zed\nawk\neditor\npager\n", "", 0);
    }
    for (const char *name : {"/database.lock", "/database.lock.gate"}) {
        struct stat st;
        ASSERT_EQ(stat((fx.db + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

// A listing whose reader does not read on (a pager, a full pipe) does not
// hold the lock: a writer gets in while the lister is blocked writing.
TEST(storage, a_blocked_listing_does_not_keep_writers_out)
{
    std::string xml = "<database>";
    for (int i = 0; i < 20000; ++i)
        xml += "<entry name='tool" + std::to_string(i) + "' link='/nonexistent/t" +
               std::to_string(i) + "'/>";
    sel::Fixture fx(xml + "<entry name='pager' link='/nonexistent/pager'>"
                          "<candidate path='/bin/more' priority='1'/></entry></database>");
    ASSERT_EQ(fx.run("optella-setup", {"-a"}).status, 0); // makes the lock files
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    tsup::Command lister = fx.command("optella-list", {"-a"});
    lister.pass_fd = pipe_fds[1];
    lister.before_exec = [] {
        dup2(3, 1);
        close(3);
    };
    tsup::Background listing(lister);
    close(pipe_fds[1]);
    // The pipe holds 64 KiB; the listing is larger, so the lister blocks
    // once the pipe is full, until the end is read.
    char first[1];
    ASSERT_EQ(read(pipe_fds[0], first, 1), 1);
    double start = tsup::now();
    tsup::Result r = fx.run("optella-setup", {"-m", "/bin/more", "pager"});
    EXPECT_LT(seconds_since(start), 4); // well within the 5 seconds of a wait
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(listing.ended());
    std::string rest;
    char buf[65536];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        rest.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    EXPECT_EQ(listing.wait(), 0);
    EXPECT_EQ(tsup::split_lines(first[0] + rest).size(), 20001u);
}

// Readers that read without pause, their shared locks overlapping, still
// let a writer in within the wait: each change below succeeds.
TEST(storage, a_writer_gets_in_while_readers_loop)
{
    sel::Fixture fx;
    ASSERT_EQ(fx.run("optella-setup", {"-a"}).status, 0); // makes the lock files
    // Readers that run until they are killed, when the test ends.
    std::vector<std::unique_ptr<tsup::Background>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(
            std::make_unique<tsup::Background>([&fx](const std::function<void()> &ready) {
                ready();
                // Slow readers, each at its own pace: their locks overlap.
                std::minstd_rand pace(static_cast<unsigned>(getpid()));
                for (;;) {
                    OptellaStorage storage(fx.db, Kelp::FileLock::shared_lock);
                    storage.parse();
                    usleep(static_cast<useconds_t>(10000 + pace() % 20000));
                }
            }));
    for (auto &reader : readers)
        ASSERT_TRUE(reader->ready());
    const std::vector<std::string> changes[] = {{"-a", "pager"},
                                                {"-m", "/bin/less", "pager"},
                                                {"-a", "pager"},
                                                {"-m", "/bin/more", "pager"}};
    for (const auto &change : changes) {
        tsup::Result r = fx.run("optella-setup", change);
        EXPECT_EQ(r.err, "") << sel::joined(change);
        EXPECT_EQ(r.status, 0) << sel::joined(change);
    }
}

// Writers queue: 16 at once on a 20,000-entry database, each making its
// changes in turn, all get through however long the queue ahead of one
// takes, as long as it moves, and no change is lost.
TEST(storage, sixteen_writers_on_a_large_database_all_get_through)
{
    const int writers = 16, changes = 9, entries = 20000;
    std::string xml = "<database>";
    for (int i = 0; i < entries; ++i)
        xml += "<entry name='tool" + std::to_string(i) + "' link='/nonexistent/t" +
               std::to_string(i) + "'><candidate path='/bin/a' priority='1'/></entry>";
    sel::Fixture fx(xml + "</database>");
    std::vector<std::unique_ptr<tsup::Background>> running;
    for (int w = 0; w < writers; ++w)
        running.push_back(
            std::make_unique<tsup::Background>([&fx, w](const std::function<void()> &ready) {
                ready();
                int failed = 0;
                const std::string name = "tool" + std::to_string(w);
                for (int i = 0; i < changes; ++i) {
                    tsup::Command cmd = fx.command(
                        "optella-setup", i % 2 ? std::vector<std::string>{"-a", name}
                                               : std::vector<std::string>{"-m", "/bin/a", name});
                    cmd.timeout_seconds = 300;
                    tsup::Result r = tsup::run(cmd);
                    if (r.status != 0 || !r.err.empty()) {
                        fprintf(stderr, "%s", r.err.c_str());
                        ++failed;
                    }
                }
                _exit(failed);
            }));
    for (auto &writer : running)
        ASSERT_TRUE(writer->ready());
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(running[static_cast<size_t>(w)]->wait(300), 0) << "writer " << w;
    // Each writer's last change was its entry's manual choice: one lost
    // or misplaced would show.
    OptellaStorage storage(fx.db, Kelp::FileLock::shared_lock);
    storage.parse();
    std::string manual;
    for (const auto &[name, alt] : storage.entries)
        if (!alt->current().empty())
            manual += name + " ";
    std::string want;
    for (const auto &[name, alt] : storage.entries)
        if (name.size() <= 6 && std::stoi(name.substr(4)) < writers)
            want += name + " ";
    EXPECT_EQ(manual, want);
}

// What another user could have planted in the database directory: a
// symbolic link for the lock or the database, or the directory itself if
// others may write it.  Every program refuses, naming the file, and creates
// nothing.
TEST(storage, refuses_what_others_could_plant)
{
    struct Case {
        std::string what;
        std::function<void(const sel::Fixture &)> plant;
        std::string error; // "@" : the fixture's directory
        bool needs_root = false;
    } cases[] = {
        {"lock link",
         [](const sel::Fixture &fx) {
             ASSERT_EQ(symlink(fx.path("planted").c_str(), (fx.db + "/database.lock").c_str()), 0);
         },
         "@/db/database.lock: the lock file is a symbolic link, refusing"},
        {"gate link",
         [](const sel::Fixture &fx) {
             tsup::write_file(fx.db + "/database.lock", "", 0600);
             ASSERT_EQ(symlink(fx.path("planted").c_str(), (fx.db + "/database.lock.gate").c_str()),
                       0);
         },
         "@/db/database.lock.gate: the lock file is a symbolic link, refusing"},
        {"database link",
         [](const sel::Fixture &fx) {
             ASSERT_EQ(rename((fx.db + "/database.xml").c_str(), fx.path("planted").c_str()), 0);
             ASSERT_EQ(symlink(fx.path("planted").c_str(), (fx.db + "/database.xml").c_str()), 0);
         },
         "@/db/database.xml: a symbolic link, refusing"},
        {"sticky world-writable directory",
         [](const sel::Fixture &fx) { ASSERT_EQ(chmod(fx.db.c_str(), 01777), 0); },
         "@/db: writable by others, refusing"},
        {"group-writable directory",
         [](const sel::Fixture &fx) { ASSERT_EQ(chmod(fx.db.c_str(), 0775), 0); },
         "@/db: writable by others, refusing"},
        {"directory of another user",
         [](const sel::Fixture &fx) { ASSERT_EQ(chown(fx.db.c_str(), 65534, 65534), 0); },
         "@/db: owned by another user, refusing", true},
    };
    const std::vector<std::string> programs[] = {
        {"optella-setup", "-a", "pager"}, {"optella-list", "-a"}, {"optella-update"}};
    std::string skipped;
    for (const Case &c : cases) {
        if (c.needs_root && geteuid() != 0) {
            skipped = c.what + " needs root, to give a directory away";
            continue;
        }
        for (const auto &p : programs) {
            sel::Fixture fx;
            c.plant(fx);
            std::string database = fx.database();
            tsup::Result r = fx.run(p[0], {p.begin() + 1, p.end()});
            // The lister only reads: a directory others may write is no
            // danger to it.
            if (p[0] == "optella-list" && c.what.find("writable") != std::string::npos) {
                EXPECT_EQ(r.out, "Zed\nawk\neditor\npager\n") << c.what;
                EXPECT_EQ(r.err, "") << c.what;
                EXPECT_EQ(r.status, 0) << c.what;
                continue;
            }
            EXPECT_EQ(r.out, "") << c.what << ", " << p[0];
            EXPECT_EQ(r.err, "runtime error: " + fx.expand(c.error) + "\n")
                << c.what << ", " << p[0];
            EXPECT_EQ(r.status, 1) << c.what << ", " << p[0];
            if (c.what != "database link") {
                EXPECT_FALSE(tsup::exists(fx.path("planted"))) << c.what << ", " << p[0];
            }
            EXPECT_EQ(fx.database(), database) << c.what << ", " << p[0];
            EXPECT_FALSE(tsup::exists(fx.path("links/editor"))) << c.what << ", " << p[0];
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// While set, this process's fsync of a directory fails with EIO: the test
// binary's own fsync, which the library's calls reach before the C
// library's.
bool fail_directory_sync = false;

} // namespace

extern "C" int fsync(int fd)
{
    struct stat st;
    if (fail_directory_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace
{

// A directory that cannot be synced after the rename: the change is in
// place, and the failure says so instead of claiming nothing was changed.
TEST(storage, a_change_made_but_not_synced_says_so)
{
    sel::Fixture fx;
    {
        OptellaStorage storage(fx.db, Kelp::FileLock::exclusive_lock);
        storage.parse();
        Alternative automatic("pager");
        fail_directory_sync = true;
        try {
            storage.setup(storage.entries.at("pager"), &automatic);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      fx.db + ": the change is made but may not be on disk: cannot sync the "
                              "database directory: Input/output error");
        }
        fail_directory_sync = false;
        EXPECT_EQ(storage.entries.at("pager")->current(), "");
    }
    EXPECT_EQ(fx.modes(), "Zed:auto awk:auto editor:auto editor.1:auto pager:auto");
}

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(".database.xml.", 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// A temporary file that a killed writer left is never read as the database,
// and the next locked writer removes it.
TEST(storage, stray_temporary_files_are_ignored_and_removed)
{
    sel::Fixture fx;
    tsup::write_file(fx.db + "/.database.xml.Ab12Cd", "<database><entry name='half");
    // A private lock file that a writer killed before its rename left.
    tsup::write_file(fx.db + "/.database.lock.private-Ab12Cd", "", 0600);
    tsup::Result r = fx.run("optella-list", {"-a"});
    EXPECT_EQ(r.out, "Zed\nawk\neditor\npager\n");
    EXPECT_EQ(temporaries_in(fx.db).size(), 1u);
    r = fx.run("optella-setup", {"-a", "pager"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(temporaries_in(fx.db).empty());
    EXPECT_EQ(sel::entries_of(fx.db),
              (std::set<std::string>{"database.xml", "database.lock", "database.lock.gate"}));
}

// A database large enough that a run spends a while writing it.
std::string large_database(int entries)
{
    std::string xml = "<database>\n";
    for (int i = 0; i < entries; ++i) {
        std::string n = std::to_string(i);
        xml += "<entry name='tool" + n + "' link='/nonexistent/tool" + n + "'>";
        for (int c = 0; c < 4; ++c)
            xml += "<candidate path='/opt/v" + std::to_string(c) + "/tool" + n + "' priority='" +
                   std::to_string(c * 10 - 15) + "'/>";
        xml += "</entry>\n";
    }
    return xml + "<entry name='pager' link='/nonexistent/pager'>"
                 "<candidate path='/bin/less' priority='1'/>"
                 "<candidate path='/bin/more' priority='2'/></entry></database>\n";
}

// The pager's mode, read through the library; "" with a failure when the
// database is not whole.
std::string pager_mode(const sel::Fixture &fx, size_t entries)
{
    try {
        OptellaStorage storage(fx.db, Kelp::FileLock::shared_lock);
        storage.parse();
        EXPECT_EQ(storage.entries.size(), entries);
        const Alternative *pager = storage.entries.at("pager");
        EXPECT_EQ(pager->candidates.size(), 2u);
        return pager->current().empty() ? "auto" : pager->current();
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
        return "";
    }
}

// Writers killed at random moments, from before they read the database to
// after they wrote it: every time the database is whole, and either as it
// was or as the writer wanted it.
TEST(storage, writer_killed_at_any_moment_leaves_old_or_new_database)
{
    const int tools = 1000, trials = 40;
    sel::Fixture fx(large_database(tools));
    const size_t entries = tools + 1;

    // How long one whole run takes: the kills are spread over that and more.
    double start = tsup::now();
    ASSERT_EQ(fx.run("optella-setup", {"-m", "/bin/less", "pager"}).status, 0);
    long run_us = static_cast<long>(seconds_since(start) * 1e6);
    std::random_device seed_source;
    unsigned seed = seed_source();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay(0, run_us * 3 / 2);

    std::string mode = "/bin/less";
    int changed = 0;
    for (int i = 0; i < trials; ++i) {
        const bool to_auto = mode != "auto";
        const std::string wanted = to_auto ? "auto" : "/bin/less";
        tsup::Background setup(fx.command(
            "optella-setup", to_auto ? std::vector<std::string>{"-a", "pager"}
                                     : std::vector<std::string>{"-m", "/bin/less", "pager"}));
        usleep(static_cast<useconds_t>(delay(rng)));
        setup.stop(SIGKILL);
        std::string now = pager_mode(fx, entries);
        ASSERT_TRUE(now == mode || now == wanted)
            << "trial " << i << " (seed " << seed << "): mode \"" << now << "\"";
        changed += now != mode;
        mode = now;
    }
    // For the record: how many kills came after the rename.
    RecordProperty("changed", changed);

    // Whatever the killed writers left beside the database, the next one
    // under the lock removes.
    tsup::Result r = fx.run("optella-setup", {"-a", "pager"});
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_TRUE(temporaries_in(fx.db).empty());
}

} // namespace
