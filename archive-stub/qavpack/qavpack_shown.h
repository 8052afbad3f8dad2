// How qavpack shows a name it did not choose (a file's, an archive's, an
// argument): in messages and in qavpack -l's listing.
#pragma once

#include <string>

namespace qavpack
{

// The name with every byte a terminal would act on, or that hides what the
// name is, written as \xHH, by the rule of qav_shown.h; everything else,
// UTF-8 text included, is shown as it is.
std::string shown(const std::string &name);

} // namespace qavpack
