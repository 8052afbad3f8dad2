// Reads a built module object back with the binutils a packager has at
// hand (readelf, objcopy, objdump) and turns their text into maps the
// tests compare: the ELF header, the .modinfo strings, the symbols with
// their sections, the relocations and a section's raw bytes.
#include "module_object.h"

#include "files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace kobj
{

namespace
{

// A failed run is recorded as a non-fatal test failure with the tool's stderr, and whatever it
// printed is still returned, so callers go on to parse text that may be empty or partial.
std::string tool(const std::vector<std::string> &argv)
{
    tsup::Result r = tsup::run(argv);
    EXPECT_TRUE(r.exited && r.status == 0) << argv[0] << ": " << r.err;
    return r.out;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    // Text of blanks alone must return early, since substr would throw when given npos as its
    // start.
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Section index to name, from readelf -SW.
std::map<std::string, std::string> section_names(const std::string &obj)
{
    std::map<std::string, std::string> names;
    std::istringstream in(tool({"readelf", "-SW", obj}));
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string name;
        rest >> name;
        // The index is padded inside its brackets, so "[ 1] .text" must be trimmed to "1" to match
        // the Ndx column that symbols() looks up. The heading "[Nr] Name" also leaves an entry,
        // under "Nr".
        names[trim(line.substr(open + 1, close - open - 1))] = name;
    }
    return names;
}

} // namespace

std::map<std::string, std::string> header(const std::string &obj)
{
    std::map<std::string, std::string> h;
    std::istringstream in(tool({"readelf", "-h", obj}));
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        // Only the first colon splits the line, so a value may hold colons itself.
        if (colon != std::string::npos)
            h[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return h;
}

std::string disassembly(const std::string &obj)
{
    return tool({"objdump", "-d", obj});
}

testing::AssertionResult i586_integer_code_only(const std::string &obj)
{
    std::string code = disassembly(obj);
    // Checked first because an object without code would otherwise pass the search below.
    if (code.find("<init_module>:") == std::string::npos)
        return testing::AssertionFailure() << obj << " has no init_module";
    // These are plain substring matches over the whole listing: "cmov" covers each conditional
    // form, and "%mm" does not match "%xmm0", so both are listed.
    for (const char *banned : {"cmov", "%st", "%mm", "%xmm"})
        if (code.find(banned) != std::string::npos)
            return testing::AssertionFailure() << obj << " uses " << banned;
    return testing::AssertionSuccess();
}

std::string section_bytes(const std::string &obj, const std::string &section)
{
    tsup::TempDir dir;
    tool({"objcopy", "-O", "binary", "--only-section=" + section, obj, dir / "out"});
    return tsup::read_file(dir / "out");
}

std::vector<std::string> modinfo(const std::string &obj)
{
    std::vector<std::string> strings;
    std::istringstream in(section_bytes(obj, ".modinfo"));
    std::string s;
    // Empty strings, such as NUL padding between entries, are dropped.
    while (std::getline(in, s, '\0'))
        if (!s.empty())
            strings.push_back(s);
    return strings;
}

std::map<std::string, Symbol> symbols(const std::string &obj)
{
    std::map<std::string, std::string> sections = section_names(obj);
    std::map<std::string, Symbol> syms;
    std::istringstream in(tool({"readelf", "-sW", obj}));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Rows without a name fail the extraction. The heading "Num:" also ends in a colon, so
        // only the digit test rejects it.
        if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name) ||
            num.back() != ':' || !std::isdigit(static_cast<unsigned char>(num[0])))
            continue;
        Symbol s;
        s.value = std::stoul(value, nullptr, 16);
        // Base 0 takes the size either as decimal or as hex with a 0x prefix.
        s.size = std::stoul(size, nullptr, 0);
        s.type = type;
        s.bind = bind;
        // A numeric index becomes its section's name, while special ones such as ABS stay as
        // printed.
        s.section = ndx == "UND" ? "UND" : sections.count(ndx) ? sections[ndx] : ndx;
        // Where names repeat, as local symbols' may, the last row wins.
        syms[name] = s;
    }
    return syms;
}

std::string relocation_at(const std::string &obj, const std::string &section, unsigned long offset)
{
    std::istringstream in(tool({"readelf", "-rW", obj}));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("Relocation section", 0) == 0) {
            // The quotes force a whole-name match: ".text" finds '.rel.text' but not
            // '.rel.text.unlikely'.
            inside = line.find("'.rel" + section + "'") != std::string::npos ||
                     line.find("'.rela" + section + "'") != std::string::npos;
            continue;
        }
        std::istringstream f(line);
        std::string off, info, type, value, name;
        // The hex-digit test keeps the column heading "Offset" away from stoul, which would throw
        // on it. Offsets compare as numbers, so "0000001c" matches 0x1c.
        if (inside && (f >> off >> info >> type >> value >> name) &&
            off.find_first_not_of("0123456789abcdef") == std::string::npos &&
            std::stoul(off, nullptr, 16) == offset)
            return name;
    }
    return "";
}

} // namespace kobj
