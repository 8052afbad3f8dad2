// The walk: every path of the command line checked and every directory
// walked, in sorted order, before anything is read or written.
#pragma once

#include "qavpack_run.h"

#include <set>

namespace qavpack
{

struct walk_state {
    std::vector<entry> entries;
    std::set<std::string> names;
    struct stat output_st;
    bool output_exists = false;
    std::string output_leaf;   // the output's name in its directory
    struct stat output_dir_st; // that directory
    bool passed_over = false;  // something inside a directory was skipped
};

// The entries of the paths o names, each directory before its contents.
walk_state collect_entries(const options &o);

} // namespace qavpack
