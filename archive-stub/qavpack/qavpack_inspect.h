// qavpack -l, -t and -x: looks into an archive, or a self-extracting file,
// without running it, through the stub's own header reader, decoder and
// extractor, so that what they accept, refuse and write is what the stub
// would.
#pragma once

#include <string>

namespace qavpack
{

enum class inspect_mode { list, test, extract };

// -t's status when the entries are sound but what running the file runs is
// not the stub it was held against (or that stub cannot be read, or a
// shell runs the file as a script).
constexpr int exit_foreign_program = 3;

// Lists, tests or extracts (into `dir`, "" for the current directory) the
// archive in the file `archive`. Listing and testing first say what runs
// when the file is run: its program part, held against the stub `stub`.
// Returns the exit status: 0 when every entry was listed, or tested or
// extracted and matched its CRC-32 (and, tested, wrote what its header
// lists); 1 otherwise; a test whose program part is not the stub
// exit_foreign_program, unless any_program.
int inspect_archive(inspect_mode mode, const std::string &archive, const std::string &dir,
                    const std::string &stub, bool any_program = false);

} // namespace qavpack
