// readelf -d prints one entry a line, its value in brackets after the tag
// in parentheses: " 0x0000000000000001 (NEEDED)  Shared library: [libc.so.6]".
#include "elf.h"
#include "process.h"

namespace tsup
{

std::vector<std::string> dynamic_entries(const std::string &file, const std::string &tag)
{
    std::vector<std::string> values;
    const std::string wanted = "(" + tag + ")";
    for (const std::string &line : output_lines({"readelf", "-d", file})) {
        size_t open = line.find('['), close = line.rfind(']');
        if (line.find(wanted) == std::string::npos || open == std::string::npos ||
            close == std::string::npos || close < open)
            continue;
        values.push_back(line.substr(open + 1, close - open - 1));
    }
    return values;
}

} // namespace tsup
