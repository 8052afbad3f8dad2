// Reads an ELF file's dynamic section back with readelf -d, the way a
// packager's tools see it: the sonames, needed libraries and run paths a
// built library or program carries.
#pragma once

#include <string>
#include <vector>

namespace tsup
{

// The values of the dynamic entries tagged `tag` ("NEEDED", "SONAME",
// "RUNPATH", ...) in `file`, in the order the section holds them; the test
// fails when readelf cannot read the file.
std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag);

} // namespace tsup
