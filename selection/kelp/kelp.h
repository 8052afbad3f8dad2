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

// A flock(2) lock on a file, held from construction to destruction.  The
// lock file is created when missing.  A lock that another process holds is
// waited for a few seconds, then given up with a runtime_error.
class FileLock
{
  public:
    enum access_mode {
        shared_lock = 0,    // readers: any number at once, no writer
        exclusive_lock = 1, // one writer, no reader
        no_lock = 2,        // nothing is locked
    };

    FileLock(const std::string &path, access_mode mode);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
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
