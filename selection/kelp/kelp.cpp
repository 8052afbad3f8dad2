// libkelp: the configuration file, the file lock and the regular expression
// that the selection library and its programs use.
#include "kelp.h"

#include "fileio.h"
#include "xmlload.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

namespace Kelp
{
namespace
{

// How long one holder of the lock is waited for, and how often a waiter
// wakes meanwhile to see whether the lock has changed hands.
constexpr int lock_wait_seconds = 5;
constexpr long lock_tick_microseconds = 250 * 1000;

using selection_io::fail;
using selection_io::fail_errno;

std::string read_whole_file(const std::string &path)
{
    // Without blocking: a FIFO must be refused, not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail_errno(path, "cannot open");
    return selection_io::read_and_close(fd, path);
}

std::string trim(const char *text)
{
    std::string s(text);
    const char *space = " \t\r\n";
    size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Records the text of every element under its key.  Of elements of one
// name at one level only the first is followed, as a lookup by name would.
// The recursion is as deep as the elements, which load_xml has bounded.
void collect_keys(const pugi::xml_node &node, const std::string &key,
                  std::map<std::string, std::string> &values)
{
    values.emplace(key, trim(node.text().get()));
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && node.child(child.name()) == child)
            collect_keys(child, key + "::" + child.name(), values);
}

double monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An open descriptor, closed when it goes unless released.
struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int release()
    {
        int kept = fd;
        fd = -1;
        return kept;
    }
};

// The prefix of the private files that replace a lock file open to others.
std::string replacement_prefix(const std::string &name)
{
    return "." + name + ".private-";
}

// Puts a new, empty lock file private to its owner in place of the one at
// name: whoever opened the old one while it was open to all keeps a handle
// on a file that no longer locks anything.  False where that cannot be
// done (a read-only file system): then the old file is used as it is.
bool replace_with_private(int directory, const std::string &name)
{
    const std::string fresh = replacement_prefix(name) + selection_io::random_letters(12);
    int fd = openat(directory, fresh.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0)
        return false;
    close(fd);
    if (renameat(directory, fresh.c_str(), directory, name.c_str()) == 0)
        return true;
    unlinkat(directory, fresh.c_str(), 0);
    return false;
}

// Whether only root or the caller may put files in the directory: then a
// private lock file there is one that no one else can open.
bool directory_is_private(int directory)
{
    struct stat st;
    return fstat(directory, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a lock file without following a symbolic link.  A writer creates it
// private to its owner; writers and readers alike put a private one in
// place of an older one that others could open, where they may.  A reader
// gets -1 where the file is missing, closed to it, or open to others and
// not its to replace: a lock on that could be held by anyone.  A writer
// opens it for writing where it can, to count the writers (see
// count_holder).
int open_lock_file(int directory, const std::string &name, const std::string &path, bool writer)
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (writer ? O_CREAT : 0);
    for (bool replaced = false;; replaced = true) {
        Descriptor fd(writer ? openat(directory, name.c_str(), flags | O_RDWR, 0600) : -1);
        if (fd.fd < 0)
            fd.fd = openat(directory, name.c_str(), flags | O_RDONLY, 0600);
        if (fd.fd < 0) {
            if (!writer && (errno == ENOENT || errno == EACCES))
                return -1;
            if (errno == ELOOP)
                fail(path, "the lock file is a symbolic link, refusing");
            fail_errno(path, "cannot open lock file");
        }
        struct stat st;
        if (fstat(fd.fd, &st) != 0)
            fail_errno(path, "cannot open lock file");
        if (!S_ISREG(st.st_mode))
            fail(path, "the lock file is not a regular file, refusing");
        const bool open_to_others = (st.st_mode & 077) != 0;
        // A chmod would not take back a handle opened meanwhile.
        if (open_to_others && !replaced && st.st_uid == geteuid() &&
            (writer || directory_is_private(directory)) && replace_with_private(directory, name))
            continue;
        if (!writer && open_to_others)
            return -1;
        return fd.release();
    }
}

// The count of writers that have held the lock, which a writer raises as
// it takes it: a waiter that sees it change knows that the lock has changed
// hands, and waits on.  0 where the file holds none.
unsigned long long holder_count(int lock)
{
    unsigned long long count = 0;
    if (pread(lock, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
        return 0;
    return count;
}

void count_holder(int lock)
{
    const unsigned long long count = holder_count(lock) + 1;
    // Best effort: a lock file that cannot be written only lets waiters
    // give up sooner.
    if (pwrite(lock, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
        return;
}

// Whether fd is still the file at name: a writer that replaced the lock file
// meanwhile has made fd's lock one that excludes no one.
bool still_in_place(int directory, const std::string &name, int fd)
{
    struct stat held, there;
    return fstat(fd, &held) == 0 &&
           fstatat(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Replacement files that a writer killed before its rename left behind.
void remove_stale_replacements(int directory, const std::string &name)
{
    selection_io::remove_prefixed(directory, replacement_prefix(name));
}

void wake_up(int) {}

// While it lives, SIGALRM comes every tick and interrupts a blocking flock:
// a periodic timer, so that a signal that comes just before the call is no
// loss.  The process's own handler, mask and timer are put back after.
struct lock_timer {
    struct sigaction saved_action;
    itimerval saved_timer;
    sigset_t saved_mask;
    lock_timer()
    {
        struct sigaction action = {};
        action.sa_handler = wake_up; // no SA_RESTART: flock returns EINTR
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &saved_action);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &saved_mask);
        itimerval tick = {{0, lock_tick_microseconds}, {0, lock_tick_microseconds}};
        setitimer(ITIMER_REAL, &tick, &saved_timer);
    }
    ~lock_timer()
    {
        setitimer(ITIMER_REAL, &saved_timer, nullptr);
        sigaction(SIGALRM, &saved_action, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    }
    lock_timer(const lock_timer &) = delete;
    lock_timer &operator=(const lock_timer &) = delete;
};

// Takes the flock `operation` on fd, blocking in the kernel's queue.  The
// wait goes on as long as the lock keeps changing hands (the count in
// `lock` moves: those ahead are making progress) and is given up once one
// holder has kept it for lock_wait_seconds.
void wait_for_lock(int fd, int operation, int lock, const std::string &path)
{
    if (flock(fd, operation | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK && errno != EINTR)
        fail_errno(path, "cannot lock");
    lock_timer timer;
    unsigned long long seen = holder_count(lock);
    double give_up = monotonic_now() + lock_wait_seconds;
    while (flock(fd, operation) != 0) {
        if (errno != EINTR)
            fail_errno(path, "cannot lock");
        const unsigned long long count = holder_count(lock);
        if (count != seen) {
            seen = count;
            give_up = monotonic_now() + lock_wait_seconds;
        } else if (monotonic_now() >= give_up) {
            fail(path, "the database is locked by another process (gave up after " +
                           std::to_string(lock_wait_seconds) + " seconds)");
        }
    }
}

} // namespace

ConfigBase::ConfigBase(const std::string &path) : path_(path)
{
    std::string data = read_whole_file(path);
    pugi::xml_document doc;
    selection_io::load_xml(path, data, doc, pugi::parse_default);
    pugi::xml_node root = doc.document_element();
    collect_keys(root, root.name(), values_);
}

ConfigBase::~ConfigBase() = default;

std::string ConfigBase::text(const std::string &key) const
{
    auto found = values_.find(key);
    if (found == values_.end())
        fail(path_, "no key \"" + key + "\"");
    return found->second;
}

FileLock::FileLock(const std::string &path, access_mode mode) : path_(path), mode_(mode), fd_(-1)
{
    acquire(AT_FDCWD, path);
}

FileLock::FileLock(int directory, const std::string &name, const std::string &path,
                   access_mode mode)
    : path_(path), mode_(mode), fd_(-1)
{
    acquire(directory, name);
}

void FileLock::acquire(int directory, const std::string &name)
{
    if (mode_ == no_lock)
        return;
    if (mode_ != shared_lock && mode_ != exclusive_lock)
        fail(path_, "unknown access mode " + std::to_string(static_cast<int>(mode_)));
    const bool writer = mode_ == exclusive_lock;
    const int operation = writer ? LOCK_EX : LOCK_SH;
    for (int tries = 0;; ++tries) {
        if (tries == 100)
            fail(path_, "the lock file keeps being replaced, giving up");
        Descriptor lock(open_lock_file(directory, name, path_, writer));
        if (lock.fd < 0)
            return;
        Descriptor gate(open_lock_file(directory, name + ".gate", path_ + ".gate", writer));
        // Closing the gate at the end of this block opens it for the next one.
        if (gate.fd >= 0)
            wait_for_lock(gate.fd, operation, lock.fd, path_);
        wait_for_lock(lock.fd, operation, lock.fd, path_);
        // A writer may have put a private file in place of an old one
        // meanwhile: the lock counts on the file that is there.
        if (!still_in_place(directory, name, lock.fd) ||
            (gate.fd >= 0 && !still_in_place(directory, name + ".gate", gate.fd)))
            continue;
        if (writer)
            count_holder(lock.fd);
        fd_ = lock.release();
        break;
    }
    if (writer) {
        remove_stale_replacements(directory, name);
        remove_stale_replacements(directory, name + ".gate");
    }
}

// Closing the descriptor releases the lock.
FileLock::~FileLock()
{
    if (fd_ >= 0)
        close(fd_);
}

RegularExpr::RegularExpr(const std::string &pattern, int cflags, int strict) : compiled_(false)
{
    int error = regcomp(&re_, pattern.c_str(), cflags);
    if (error == 0) {
        compiled_ = true;
        return;
    }
    if (!strict)
        return;
    char message[256];
    regerror(error, &re_, message, sizeof message);
    fail("regular expression \"" + pattern + "\"", message);
}

RegularExpr::~RegularExpr()
{
    if (compiled_)
        regfree(&re_);
}

bool operator!=(const std::string &text, RegularExpr &re)
{
    return !re.compiled_ || regexec(&re.re_, text.c_str(), 0, nullptr, 0) != 0;
}

} // namespace Kelp
