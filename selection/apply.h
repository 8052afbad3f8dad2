// Bringing the symbolic links in line with the selection database: what an
// entry's link should point at, and when the programs may change a link.
// Shared by optella-update and optella-register; the links themselves are
// reached and replaced through links.h.
#pragma once

#include <optella.h>

#include <set>
#include <string>

struct apply_options {
    const char *program;  // names the program in every message
    bool dry_run = false; // say what would change, change nothing
    bool verbose = false; // say what changed
    bool force = false;   // take over a link that points elsewhere
};

// Says so when the entry's manual choice is no longer one of its
// candidates, and (not with dry_run) puts the entry back to automatic mode
// in memory.  True when the storage then has a change to store(): the
// caller stores all such changes at once, before it changes any link.
bool apply_reset_stale(const apply_options &opt, OptellaStorage &storage, Alternative &alt);

// Brings the link of one entry in line with the database: its target, or no
// link when nothing is to be linked.  A manual choice that is no longer a
// candidate counts as automatic mode (see apply_reset_stale).
// A symbolic link is changed only when it is missing or points at one of
// the entry's candidates or at one of formerly (candidates just removed);
// anything that is not a symbolic link is never touched.  Returns 0, or 1
// after a complaint on standard error.
int apply_entry(const apply_options &opt, Alternative &alt,
                const std::set<std::string> &formerly = {});

// Removes link when it is a symbolic link that points at one of targets;
// leaves anything else alone.  Returns 0, or 1 after a complaint.
int apply_remove(const apply_options &opt, const std::string &link,
                 const std::set<std::string> &targets);

// Every link change is recorded until apply_forget(): apply_undo() puts
// the links changed since back as they were, the last change first, where
// nothing else has changed them meanwhile.  A change of the database that
// cannot be stored undoes the changes of the links that followed it, so
// that the links and the database still agree.  Returns 0, or 1 after a
// complaint.
int apply_undo(const apply_options &opt);
void apply_forget();

// Syncs every directory in which a link was changed or removed since the
// last call, so that the changes survive a crash.  Returns 0, or 1 after a
// complaint.  Every run that changes links ends with it.
int apply_finish(const apply_options &opt);
