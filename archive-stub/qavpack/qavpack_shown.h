// How qavpack shows a name it did not choose (a file's, an archive's, an
// argument): in messages and in qavpack -l's listing.
#pragma once

#include <string>

namespace qavpack
{

// The name with every byte a terminal would act on written as \xHH: the C0
// controls, DEL, and the C1 controls, raw (0x80-0x9F outside a valid UTF-8
// sequence) or UTF-8 encoded (U+0080-U+009F). Everything else, UTF-8 text
// included, is shown as it is.
std::string shown(const std::string &name);

} // namespace qavpack
