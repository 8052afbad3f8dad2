// qavpack -l, -t and -x: looks into an archive, or a self-extracting file,
// without running it, through the stub's own header reader, decoder and
// extractor, so that what they accept, refuse and write is what the stub
// would.
#pragma once

#include <string>

namespace qavpack
{

enum class inspect_mode { list, test, extract };

// Lists, tests or extracts (into `dir`, "" for the current directory) the
// archive in the file `archive`. Listing and testing first say what runs
// when the file is run: its program part, held against the stub `stub`.
// Returns the exit status: 0 when every entry was listed, or tested or
// extracted and matched its CRC-32; 1 otherwise.
int inspect_archive(inspect_mode mode, const std::string &archive, const std::string &dir,
                    const std::string &stub);

} // namespace qavpack
