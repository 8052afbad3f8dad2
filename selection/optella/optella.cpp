// liboptella: the selection database on disk.
//
// The database is one XML file, database.xml, in the database directory:
//
//   <database>
//     <entry name="editor" link="/usr/bin/editor" current="/usr/bin/vi">
//       <candidate path="/usr/bin/vi" priority="50"/>
//     </entry>
//     <entry name="editor.1" link="/usr/share/man/man1/editor.1" parent="editor">
//       <candidate path="/usr/share/man/man1/vi.1" priority="50" for="/usr/bin/vi"/>
//   </database>
//
// "current" empty or absent means automatic mode; "parent" absent makes a
// master, present names the master of a slave; "for" names the master's
// candidate that a slave's candidate goes with.  Links and candidates are
// absolute paths.  A missing file is an empty database.
//
// Writers hold an exclusive flock on database.lock beside it, readers a
// shared one (see Kelp::FileLock).  Every file is reached from the opened
// directory, which must be its owner's alone, and none through a symbolic
// link.  A change is written to a temporary file of a random name in the
// same directory, synced, renamed over database.xml and the directory
// synced, so that a crash at any moment leaves either the old or the new
// database.  Temporary files start with a dot and are never read as the
// database; a locked writer removes those that a killed writer left behind.
//
// Each successful setup() is stored before it returns, so that a failure to
// write reaches the caller as an exception and never passes for success.
#include "optella.h"

#include "checks.h"
#include "fileio.h"
#include "xmlload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

namespace
{

const char database_name[] = "database.xml";
const char lock_name[] = "database.lock";
const char temporary_prefix[] = ".database.xml.";

using selection_io::fail;
using selection_io::fail_errno;

// The file's contents and permissions; false when it does not exist.  A
// symbolic link or anything but a regular file is refused.
bool read_database(int directory, const std::string &path, std::string &data, mode_t &mode)
{
    int fd = openat(directory, database_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        if (errno == ELOOP)
            fail(path, "a symbolic link, refusing");
        fail_errno(path, "cannot open");
    }
    struct stat st;
    if (fstat(fd, &st) == 0)
        mode = st.st_mode & 07777;
    data = selection_io::read_and_close(fd, path);
    return true;
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file of a random name in the directory, private until filled.
int create_temporary(int directory, const std::string &path, std::string &name)
{
    for (int tries = 0;; ++tries) {
        name = temporary_prefix + selection_io::random_letters(12);
        int fd = openat(directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || tries == 100) {
            if (fd < 0)
                fail_errno(path, "cannot create a temporary file");
            return fd;
        }
    }
}

// Writes data to a new file, then renames it over the database: readers see
// the old file or the new one, never a part.  The directory is synced last
// so that the rename itself survives a crash; whether that worked is
// returned, as errno's value (0: synced), for the change is made either way.
int replace_file(int directory, const std::string &path, const std::string &data, mode_t mode)
{
    std::string temporary;
    int fd = create_temporary(directory, path, temporary);
    const char *failed = nullptr;
    if (fchmod(fd, mode) != 0 || !write_all(fd, data))
        failed = "cannot write";
    else if (fsync(fd) != 0)
        failed = "cannot sync";
    int saved = errno;
    if (close(fd) != 0 && !failed) {
        failed = "cannot write";
        saved = errno;
    }
    if (!failed && renameat(directory, temporary.c_str(), directory, database_name) != 0) {
        failed = "cannot replace";
        saved = errno;
    }
    if (failed) {
        unlinkat(directory, temporary.c_str(), 0);
        errno = saved;
        fail_errno(path, failed);
    }
    return fsync(directory) == 0 ? 0 : errno;
}

// Temporary files of writers that were killed before their rename.
void remove_stale_temporaries(int directory)
{
    selection_io::remove_prefixed(directory, temporary_prefix);
}

} // namespace

// The parsed file, kept so that a change rewrites it with everything else
// in it (declaration, document type, comments, processing instructions,
// attributes of later versions) as it was, its texts byte for byte.
struct OptellaStorage::Document {
    std::string path;
    pugi::xml_document xml;
    std::map<std::string, pugi::xml_node> nodes; // entry name -> <entry>
    mode_t mode = 0644;                          // permissions, kept on rewrite
};

Alternative::Alternative(const std::string &name) : parent(nullptr), name_(name) {}

Alternative::~Alternative()
{
    for (auto &c : candidates)
        delete c.second;
}

const std::string &Alternative::name() const
{
    return name_;
}

const std::string &Alternative::current() const
{
    return current_;
}

const std::string &Alternative::link() const
{
    return link_;
}

std::string Alternative::points_to() const
{
    if (link_.empty())
        return "";
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = readlink(link_.c_str(), target.data(), target.size());
        if (n < 0)
            return "";
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

void Alternative::set_current(const std::string &candidate)
{
    current_ = candidate;
}

OptellaConfig::OptellaConfig(const std::string &path) : Kelp::ConfigBase(path) {}

OptellaConfig::~OptellaConfig() = default;

OptellaStorage::Directory::Directory(const std::string &path, bool writer) : fd(-1)
{
    if (path.empty())
        fail("the database directory name is empty");
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR)
        fail(path, "the database directory is not a directory");
    if (fd < 0)
        fail_errno(path, "cannot open the database directory");
    struct stat st;
    const char *refused = nullptr;
    if (fstat(fd, &st) != 0)
        refused = "cannot open the database directory";
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        refused = "owned by another user, refusing";
    // A reader may read where others could have planted the files: it
    // changes nothing, and the lister shows what it read escaped.
    else if (writer && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refused = "writable by others, refusing";
    if (refused) {
        close(fd);
        fail(path, refused);
    }
}

OptellaStorage::Directory::~Directory()
{
    close(fd);
}

OptellaStorage::OptellaStorage(const std::string &directory, Kelp::FileLock::access_mode mode)
    : directory_(directory), mode_(mode), dir_(directory, mode != Kelp::FileLock::shared_lock),
      lock_(dir_.fd, lock_name, directory + "/" + lock_name, mode), document_(nullptr)
{
}

OptellaStorage::~OptellaStorage()
{
    for (auto &e : entries)
        delete e.second;
    delete document_;
}

namespace
{

using Entries = std::map<std::string, Alternative *>;

// A path as the database may hold it: absolute.  The shapes an older version
// wrote and changes no longer may (see checks.h) are read, so that every
// program can still list, set and remove such an entry.  What names the
// path in a message comes first.
void check_path_shape(const std::string &file, const std::string &what, const std::string &path,
                      const char *joiner = " ")
{
    if (const char *fault = selection_io::path_read_fault(path))
        fail(file, what + " \"" + selection_io::shown(path) + "\"" + joiner + fault);
}

void read_candidates(const std::string &path, const pugi::xml_node &entry, Alternative &alt)
{
    for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element)
            continue;
        const std::string where = "entry \"" + alt.name() + "\": ";
        if (std::string(c.name()) != "candidate")
            fail(path, where + "unexpected element <" + c.name() + ">");
        std::string target = c.attribute("path").value();
        if (target.empty())
            fail(path, where + "a candidate without a path");
        check_path_shape(path, where + "candidate", target);
        std::string master = c.attribute("for").value();
        if (!c.attribute("for").empty())
            check_path_shape(path,
                             where + "candidate \"" + selection_io::shown(target) + "\" goes with",
                             master, ", which ");
        int32_t priority;
        if (!OptellaStorage::parse_priority(c.attribute("priority").value(), priority))
            fail(path, where + "candidate \"" + target + "\": priority \"" +
                           c.attribute("priority").value() + "\" is not a 32-bit integer");
        if (alt.candidates.count(target))
            fail(path, where + "candidate \"" + target + "\" given twice");
        if (pugi::xml_node inner =
                c.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }))
            fail(path,
                 where + "candidate \"" + target + "\": unexpected element <" + inner.name() + ">");
        alt.candidates[target] = new Candidate{priority, master};
    }
}

// Ties every slave to its master; a slave's master must be a master.
void link_parents(const std::string &path, Entries &entries,
                  const std::map<std::string, std::string> &parents)
{
    for (const auto &[name, parent_name] : parents) {
        if (parent_name == name)
            fail(path, "entry \"" + name + "\" names itself as its parent");
        auto master = entries.find(parent_name);
        if (master == entries.end())
            fail(path, "entry \"" + name + "\" names unknown parent \"" + parent_name + "\"");
        if (parents.count(parent_name))
            fail(path, "entry \"" + name + "\" names parent \"" + parent_name +
                           "\", which is itself a slave");
        entries[name]->parent = master->second;
        master->second->slaves[name] = entries[name];
    }
}

} // namespace

void OptellaStorage::parse()
{
    for (auto &e : entries)
        delete e.second;
    entries.clear();
    delete document_;
    document_ = new Document;
    Document &doc = *document_;
    doc.path = directory_ + "/" + database_name;

    if (mode_ == Kelp::FileLock::exclusive_lock)
        remove_stale_temporaries(dir_.fd);
    std::string data;
    if (!read_database(dir_.fd, doc.path, data, doc.mode)) {
        doc.xml.append_child("database");
        return;
    }
    read_document(doc, data, entries);
}

void OptellaStorage::read_document(Document &doc, const std::string &data,
                                   std::map<std::string, Alternative *> &entries)
{
    selection_io::load_xml(doc.path, data, doc.xml,
                           pugi::parse_default | pugi::parse_comments | pugi::parse_declaration |
                               pugi::parse_doctype | pugi::parse_pi);
    pugi::xml_node root = doc.xml.document_element();
    if (std::string(root.name()) != "database")
        fail(doc.path, "the root element is not <database>");

    std::map<std::string, std::string> parents; // slave -> master
    std::map<std::string, std::string> links;   // link -> entry
    for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element)
            continue;
        if (std::string(e.name()) != "entry")
            fail(doc.path, std::string("unexpected element <") + e.name() + ">");
        std::string name = e.attribute("name").value();
        if (name.empty())
            fail(doc.path, "an entry without a name");
        if (entries.count(name))
            fail(doc.path, "entry \"" + name + "\" given twice");
        auto *alt = new Alternative(name);
        entries[name] = alt;
        doc.nodes[name] = e;
        alt->link_ = e.attribute("link").value();
        check_path_shape(doc.path, "entry \"" + selection_io::shown(name) + "\": link", alt->link_);
        // Two entries on one link would turn it to and fro on every update.
        auto [other, fresh] = links.emplace(alt->link_, name);
        if (!fresh)
            fail(doc.path, "entry \"" + name + "\": link \"" + alt->link_ +
                               "\" is also the link of entry \"" + other->second + "\"");
        alt->current_ = e.attribute("current").value();
        std::string parent = e.attribute("parent").value();
        if (!parent.empty())
            parents[name] = parent;
        read_candidates(doc.path, e, *alt);
    }
    link_parents(doc.path, entries, parents);
}

namespace
{

// The new database is in place, but its directory could not be synced.
[[noreturn]] void fail_unsynced(const std::string &directory, int error)
{
    errno = error;
    fail_errno(directory, "the change is made but may not be on disk: cannot sync the "
                          "database directory");
}

} // namespace

bool OptellaStorage::parse_priority(const char *text, int32_t &value)
{
    const char *digits = text + (*text == '-' || *text == '+');
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char *end;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool OptellaStorage::setup(Alternative *existing, Alternative *wanted)
{
    if (!document_)
        fail(directory_, "the database has not been read");
    if (!existing || !wanted)
        fail(document_->path, "no entry given to change");
    auto stored = entries.find(existing->name_);
    if (stored == entries.end() || stored->second != existing)
        fail(document_->path, "entry \"" + existing->name_ + "\" is not in this database");
    if (mode_ == Kelp::FileLock::shared_lock)
        fail(document_->path, "the database was opened for reading only");

    const std::string &want = wanted->current_;
    if (want == existing->current_ || (!want.empty() && !existing->candidates.count(want)))
        return false;

    pugi::xml_node node = document_->nodes[existing->name_];
    const std::string before = existing->current_;
    auto apply = [&](const std::string &current) {
        existing->current_ = current;
        node.remove_attribute("current");
        if (!current.empty())
            node.append_attribute("current").set_value(current.c_str());
    };
    apply(want);
    int unsynced;
    try {
        unsynced = write_document();
    } catch (...) {
        apply(before);
        throw;
    }
    if (unsynced != 0)
        fail_unsynced(directory_, unsynced);
    return true;
}

void OptellaStorage::store()
{
    check_writable();
    int unsynced = write_document();
    if (unsynced != 0)
        fail_unsynced(directory_, unsynced);
}

// Writes the document over the database; returns 0, or the error number of
// a failed sync of the directory after the new database is in place.
int OptellaStorage::write_document()
{
    std::ostringstream text;
    document_->xml.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    check_readable(text.str());
    return replace_file(dir_.fd, document_->path, text.str(), document_->mode);
}

// What is about to replace the database must be a database that parse()
// takes, or every later run, the one that would mend it included, fails.
void OptellaStorage::check_readable(const std::string &data) const
{
    const std::string refused = "the change would make a database that cannot be read, so the "
                                "database is left as it was: ";
    if (data.size() > selection_io::largest_file)
        fail(document_->path,
             refused + "larger than " + std::to_string(selection_io::largest_file >> 20) + " MiB");
    Document check;
    check.path = document_->path;
    std::map<std::string, Alternative *> scratch;
    struct owner {
        std::map<std::string, Alternative *> &entries;
        ~owner()
        {
            for (auto &e : entries)
                delete e.second;
        }
    } owned{scratch};
    try {
        read_document(check, data, scratch);
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        const std::string prefix = document_->path + ": ";
        fail(document_->path,
             refused + (what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what));
    }
}

void OptellaStorage::check_writable() const
{
    if (!document_)
        fail(directory_, "the database has not been read");
    if (mode_ == Kelp::FileLock::shared_lock)
        fail(document_->path, "the database was opened for reading only");
}

// The entry must be one of this storage's.
void OptellaStorage::check_entry(const Alternative *alt) const
{
    check_writable();
    auto stored = alt ? entries.find(alt->name_) : entries.end();
    if (stored == entries.end() || stored->second != alt)
        fail(document_->path, "entry \"" + (alt ? alt->name_ : "") + "\" is not in this database");
}

// A link path that parse() accepts and that no other entry has.
void OptellaStorage::check_link(const std::string &name, const std::string &link) const
{
    if (const char *fault = selection_io::path_fault(link))
        fail(document_->path, "entry \"" + selection_io::shown(name) + "\": link \"" +
                                  selection_io::shown(link) + "\" " + fault);
    for (const auto &[other, alt] : entries)
        if (other != name && alt->link_ == link)
            fail(document_->path, "entry \"" + name + "\": link \"" + link +
                                      "\" is also the link of entry \"" + other + "\"");
}

namespace
{

void set_attribute(pugi::xml_node node, const char *name, const std::string &value)
{
    node.remove_attribute(name);
    if (!value.empty())
        node.append_attribute(name).set_value(value.c_str());
}

pugi::xml_node candidate_node(pugi::xml_node entry, const std::string &path)
{
    return entry.find_child_by_attribute("candidate", "path", path.c_str());
}

} // namespace

Alternative *OptellaStorage::add_entry(const std::string &name, const std::string &link,
                                       Alternative *parent)
{
    check_writable();
    if (name.empty())
        fail(document_->path, "an entry without a name");
    if (const char *fault = selection_io::text_fault(name))
        fail(document_->path, "entry \"" + selection_io::shown(name) + "\": the name " + fault);
    if (entries.count(name))
        fail(document_->path, "entry \"" + name + "\" given twice");
    check_link(name, link);
    if (parent)
        check_entry(parent);
    if (parent && parent->parent)
        fail(document_->path, "entry \"" + name + "\" names parent \"" + parent->name_ +
                                  "\", which is itself a slave");
    pugi::xml_node node = document_->xml.document_element().append_child("entry");
    node.append_attribute("name").set_value(name.c_str());
    node.append_attribute("link").set_value(link.c_str());
    auto *alt = new Alternative(name);
    alt->link_ = link;
    entries[name] = alt;
    document_->nodes[name] = node;
    if (parent) {
        node.append_attribute("parent").set_value(parent->name_.c_str());
        alt->parent = parent;
        parent->slaves[name] = alt;
    }
    return alt;
}

void OptellaStorage::remove_entry(Alternative *alt)
{
    check_entry(alt);
    pugi::xml_node node = document_->nodes.at(alt->name_);
    if (!alt->slaves.empty())
        fail(document_->path, "entry \"" + alt->name_ + "\" still has slaves");
    if (alt->parent)
        alt->parent->slaves.erase(alt->name_);
    node.parent().remove_child(node);
    document_->nodes.erase(alt->name_);
    entries.erase(alt->name_);
    delete alt;
}

void OptellaStorage::set_link(Alternative *alt, const std::string &link)
{
    check_entry(alt);
    pugi::xml_node node = document_->nodes.at(alt->name_);
    check_link(alt->name_, link);
    alt->link_ = link;
    set_attribute(node, "link", link);
}

void OptellaStorage::set_parent(Alternative *alt, Alternative *parent)
{
    check_entry(alt);
    pugi::xml_node node = document_->nodes.at(alt->name_);
    if (parent)
        check_entry(parent);
    if (parent && (parent->parent || parent == alt))
        fail(document_->path,
             "entry \"" + alt->name_ + "\" cannot be a slave of \"" + parent->name_ + "\"");
    if (parent && !alt->slaves.empty())
        fail(document_->path, "entry \"" + alt->name_ + "\" has slaves of its own");
    if (alt->parent)
        alt->parent->slaves.erase(alt->name_);
    alt->parent = parent;
    if (parent)
        parent->slaves[alt->name_] = alt;
    set_attribute(node, "parent", parent ? parent->name_ : "");
}

void OptellaStorage::set_candidate(Alternative *alt, const std::string &path,
                                   const Candidate &candidate)
{
    check_entry(alt);
    pugi::xml_node node = document_->nodes.at(alt->name_);
    const std::string where =
        "entry \"" + alt->name_ + "\": candidate \"" + selection_io::shown(path) + "\"";
    if (const char *fault = selection_io::path_fault(path))
        fail(document_->path, where + " " + fault);
    if (const char *fault =
            candidate.master.empty() ? nullptr : selection_io::path_fault(candidate.master))
        fail(document_->path, where + " goes with \"" + selection_io::shown(candidate.master) +
                                  "\", which " + fault);
    pugi::xml_node c = candidate_node(node, path);
    if (!c) {
        c = node.append_child("candidate");
        c.append_attribute("path").set_value(path.c_str());
    }
    set_attribute(c, "priority", std::to_string(candidate.priority));
    set_attribute(c, "for", candidate.master);
    Candidate *&stored = alt->candidates[path];
    if (!stored)
        stored = new Candidate;
    *stored = candidate;
}

void OptellaStorage::remove_candidate(Alternative *alt, const std::string &path)
{
    check_entry(alt);
    pugi::xml_node node = document_->nodes.at(alt->name_);
    auto found = alt->candidates.find(path);
    if (found == alt->candidates.end())
        return;
    delete found->second;
    alt->candidates.erase(found);
    node.remove_child(candidate_node(node, path));
    if (alt->current_ == path) {
        alt->current_.clear();
        node.remove_attribute("current");
    }
}

void OptellaStorage::set_current(Alternative *alt, const std::string &candidate)
{
    check_entry(alt);
    if (!candidate.empty() && !alt->candidates.count(candidate))
        fail(document_->path, "entry \"" + alt->name_ + "\": \"" + selection_io::shown(candidate) +
                                  "\" is not one of its candidates");
    alt->current_ = candidate;
    set_attribute(document_->nodes.at(alt->name_), "current", candidate);
}
