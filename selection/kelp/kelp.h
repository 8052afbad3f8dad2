// libkelp: small utilities under the selection library: a configuration file
// read by keys, a lock on a file, and a POSIX regular expression.
//
// Every failure is thrown as a std::runtime_error whose text names the file
// (or the pattern) and what is wrong.
#pragma once

#include <map>
#include <string>

#include <regex.h>

namespace Kelp
{

// An XML configuration file, read whole when constructed.  A key names
// nested elements from the root down, joined by "::": "a::b::c" is the text
// of element <c> inside <b> inside the root element <a>.  Where a level has
// several elements of one name, the first counts.
class ConfigBase
{
  public:
    explicit ConfigBase(const std::string &path);
    virtual ~ConfigBase();
    ConfigBase(const ConfigBase &) = delete;
    ConfigBase &operator=(const ConfigBase &) = delete;

    // The element's text without surrounding white space; a key that the
    // file does not hold throws.
    std::string text(const std::string &key) const;

  private:
    std::string path_;
    std::map<std::string, std::string> values_;
};

// A flock(2) lock on a file, held from construction to destruction.
//
// Only those who may change the database take part in the lock: a writer
// creates the lock file (and the gate beside it, see below) readable and
// writable by its owner only, so that no other user can open it to lock the
// owner out.  One left open to others by an older version is replaced by a
// new private file, since a handle opened on it before would outlive a
// chmod; a reader that owns it replaces it too where the directory is
// private, so that a reader locks through the same private file as the
// writers.  A reader goes without a lock where the lock file is missing,
// closed to it, or open to others and not its to replace: writers replace
// the database by a rename, so a reader sees it whole anyway.
//
// Readers share the lock, so that among many overlapping readers there is
// never a moment when it is free.  A writer therefore first takes the gate,
// "NAME.gate", exclusively and holds it while it waits for the lock; a
// reader passes the gate (takes and drops it shared) before it locks, so
// that once a writer waits, new readers wait behind it.  Waiters block in
// the kernel's queue.  Each writer counts itself in the lock file as it
// takes the lock, so that a waiter sees the lock change hands: it waits as
// long as those ahead make progress, and gives up with a runtime_error
// only once one holder has kept the lock for a few seconds.  The wait
// interrupts itself with SIGALRM from a periodic timer; the process's own
// handler and timer are put back after.
//
// Neither file is followed if it is a symbolic link, and either must be a
// regular file.
class FileLock
{
  public:
    enum access_mode {
        shared_lock = 0,    // readers: any number at once, no writer
        exclusive_lock = 1, // one writer, no reader
        no_lock = 2,        // nothing is locked
    };

    FileLock(const std::string &path, access_mode mode);
    // The lock file `name` in the open directory `directory`; `path` names
    // it in messages.
    FileLock(int directory, const std::string &name, const std::string &path, access_mode mode);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
    void acquire(int directory, const std::string &name);
    // Read by acquire(); kept as members, since the class's size is part of
    // the library's interface.
    std::string path_;
    access_mode mode_;
    int fd_;
};

// A compiled POSIX regular expression.  cflags are regcomp(3)'s flags
// (10 is REG_ICASE | REG_NOSUB).  When strict is non-zero a pattern that
// does not compile throws; otherwise such an expression matches nothing.
class RegularExpr
{
  public:
    RegularExpr(const std::string &pattern, int cflags, int strict);
    ~RegularExpr();
    RegularExpr(const RegularExpr &) = delete;
    RegularExpr &operator=(const RegularExpr &) = delete;

  private:
    friend bool operator!=(const std::string &text, RegularExpr &re);
    regex_t re_;
    bool compiled_;
};

// True when the text does not match the expression.
bool operator!=(const std::string &text, RegularExpr &re);

} // namespace Kelp
