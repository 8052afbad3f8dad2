// Reading what is packed: the walked files, opened as what the walk saw or
// not at all, and the stub put in front of the archive.
#pragma once

#include "qavpack_run.h"

namespace qavpack
{

// A walked file's bytes, whole; it must still be what the walk saw.
std::vector<uint8_t> read_walked_file(const std::string &path, const struct stat &walked);

// `length` bytes of a walked file at `offset`, into `to`.
void read_range(const std::string &path, const struct stat &walked, int64_t offset, int64_t length,
                uint8_t *to);

// The stub installed with qavpack, beside its own program.
std::string installed_stub();

// Reads the stub at path; returns whether it warned about it.
bool read_stub(const std::string &path, std::vector<uint8_t> &stub);

} // namespace qavpack
