// liboptella: the selection database.  Each entry gives a generic name (a
// symbolic link) and the candidate programs it may point to; in automatic
// mode the candidate with the highest priority is meant, in manual mode the
// one that the administrator chose.  Slaves are entries that follow their
// master: each candidate of a slave names the master's candidate it goes
// with.
//
// Every failure is thrown as a std::runtime_error whose text names the file
// and what is wrong.
#pragma once

#include <kelp.h>

#include <cstdint>
#include <map>
#include <string>

// One candidate of an entry: its priority (higher is preferred) and, for a
// candidate of a slave, the master's candidate that it goes with (empty when
// the database does not say: then it goes with the master's candidate of
// equal priority).
struct Candidate {
    int32_t priority;
    std::string master;
};

// One database entry.  It owns its candidates; slaves and parent point at
// other entries of the same storage.
class Alternative
{
  public:
    std::map<std::string, Candidate *> candidates;
    std::map<std::string, Alternative *> slaves;
    Alternative *parent;

    explicit Alternative(const std::string &name);
    ~Alternative();
    Alternative(const Alternative &) = delete;
    Alternative &operator=(const Alternative &) = delete;

    const std::string &name() const;
    // Empty in automatic mode; the chosen candidate in manual mode.
    const std::string &current() const;
    // The present target of the entry's symbolic link, or "" without one.
    std::string points_to() const;
    void set_current(const std::string &candidate);
    // The path of the symbolic link that the entry manages.
    const std::string &link() const;

  private:
    friend class OptellaStorage;
    std::string name_;
    std::string current_;
    std::string link_;
};

// The selection tools' configuration file.
class OptellaConfig : public Kelp::ConfigBase
{
  public:
    explicit OptellaConfig(const std::string &path);
    ~OptellaConfig() override;
};

// The database in one directory, locked as the access mode says from
// construction to destruction.  It owns the entries.  The directory must
// belong to root or to the user running the program, and for any access
// but reading be writable by its owner only: anyone else who may write
// there could plant the lock or the database.
class OptellaStorage
{
  public:
    std::map<std::string, Alternative *> entries;

    OptellaStorage(const std::string &directory, Kelp::FileLock::access_mode mode);
    ~OptellaStorage();
    OptellaStorage(const OptellaStorage &) = delete;
    OptellaStorage &operator=(const OptellaStorage &) = delete;

    // Loads the database into entries.
    void parse();
    // Reads a priority as the database writes it: a decimal int32 with an
    // optional sign and nothing else around it.  False, value unchanged,
    // for any other text.
    static bool parse_priority(const char *text, int32_t &value);
    // Gives the stored entry existing the mode of wanted: automatic when
    // wanted's current() is empty, otherwise manual on that candidate.
    // True when the entry changed, which is then stored on disk; false, with
    // nothing changed, when it already was so or the candidate is unknown.
    bool setup(Alternative *existing, Alternative *wanted);

    // Changes made by the packages' registration tool.  Each changes the
    // entries in memory only, after checking that the database stays one
    // that parse() accepts; store() then writes them all at once.  After a
    // store() that failed, the entries are not what the disk holds.
    Alternative *add_entry(const std::string &name, const std::string &link, Alternative *parent);
    // The entry must have no slaves left.
    void remove_entry(Alternative *alt);
    void set_link(Alternative *alt, const std::string &link);
    // A master (parent null) or a slave of a master; alt must have no slaves.
    void set_parent(Alternative *alt, Alternative *parent);
    // Adds the candidate, or gives the one there this priority and master.
    void set_candidate(Alternative *alt, const std::string &path, const Candidate &candidate);
    // A manual choice of the removed candidate is put back to automatic.
    void remove_candidate(Alternative *alt, const std::string &path);
    // Automatic mode for an empty candidate, else manual mode on it, which
    // must be one of the entry's candidates; unlike setup(), it is stored
    // by store(), with the other changes.
    void set_current(Alternative *alt, const std::string &candidate);
    void store();

  private:
    struct Document;
    // The open database directory, where every file is reached from.
    struct Directory {
        int fd;
        // A writer refuses a directory that others may write.
        Directory(const std::string &path, bool writer);
        ~Directory();
        Directory(const Directory &) = delete;
        Directory &operator=(const Directory &) = delete;
    };
    static void read_document(Document &doc, const std::string &data,
                              std::map<std::string, Alternative *> &entries);
    void check_readable(const std::string &data) const;
    void check_writable() const;
    void check_entry(const Alternative *alt) const;
    void check_link(const std::string &name, const std::string &link) const;
    int write_document();
    std::string directory_;
    Kelp::FileLock::access_mode mode_;
    Directory dir_;
    Kelp::FileLock lock_;
    Document *document_;
};
