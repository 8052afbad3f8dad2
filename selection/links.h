// The symbolic links that the selection database manages, made safely where
// other users may have planted things: the link's directory is reached
// without following a symbolic link that someone else could have set, and a
// link is replaced only by a symbolic link, also when the path changes
// under the program's feet.
#pragma once

#include <string>

// Where a link lives: its directory, open, and its name in it.
struct link_place {
    int dir = -1;
    std::string name;
    link_place() = default;
    ~link_place();
    link_place(const link_place &) = delete;
    link_place &operator=(const link_place &) = delete;
};

// Opens the directory of the absolute path `link`, walking from / one
// component at a time.  A symbolic link on the way is followed only when it
// belongs to root or to the caller and sits in a directory that no one else
// may change (root's or the caller's, and writable only by its owner, or
// sticky).  A link that ends in "/" or has a ".." component, as an older
// version wrote them, is not walked at all.  Returns "" on success, else
// why not (for "LINK: why").
std::string link_open_place(const std::string &link, link_place &place);

// What makes two link paths one link: the device and inode of the directory
// that link_open_place() reaches, and the name in it; for a directory that
// cannot be reached (not made yet), the path itself.  Each directory path
// is walked once per run.
std::string link_identity(const std::string &link);

// The target of the symbolic link at place, or false when there is none.
bool link_read(const link_place &place, std::string &target);

// Removes the temporary links that a killed run left beside place's link:
// only symbolic links of the caller's.
void link_remove_stale(const link_place &place);

// Points the link at place to target: a new symbolic link of a random name
// is made beside it and put in its place.  `existed` says whether a symbolic
// link was there: then the two are exchanged, and what came out is checked
// and put back if it was not a symbolic link; otherwise nothing that has
// appeared meanwhile is replaced.  Returns "" on success, else why not.
std::string link_replace(const link_place &place, const std::string &target, bool existed);

// Called just before the link is put in place; does nothing in the shipped
// program.  A test build swaps something in here, as another user racing
// the program could.
void link_before_replace(const link_place &place);
