// Reads a module object file back with readelf and objcopy: its header,
// its module information strings, its symbols, relocations and bytes.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace kobj
{

struct Symbol {
    unsigned long value = 0;
    unsigned long size = 0;
    std::string type;    // FUNC, OBJECT, NOTYPE, ...
    std::string bind;    // LOCAL, GLOBAL
    std::string section; // section name, or UND
};

// readelf -h, as "Key: value" lines.
std::map<std::string, std::string> header(const std::string &obj);
// The "key=value" strings of .modinfo, in file order.
std::vector<std::string> modinfo(const std::string &obj);
// Every named symbol of the object.
std::map<std::string, Symbol> symbols(const std::string &obj);
// The bytes of a section.
std::string section_bytes(const std::string &obj, const std::string &section);
// objdump -d of the object.
std::string disassembly(const std::string &obj);
// Whether the object has init_module and its code runs on an i586 as the
// kernel leaves it: no cmov, and no FPU, MMX or SSE registers touched.
testing::AssertionResult i586_integer_code_only(const std::string &obj);
// The symbol a relocation at offset of section refers to ("" if none).
std::string relocation_at(const std::string &obj, const std::string &section, unsigned long offset);

} // namespace kobj
