// qavpack's one way of showing a stranger's bytes. The stub shows names and
// its comment by the same rule (put_escaped in its console), which
// qavpack -t and -x print through.
#include "qavpack_shown.h"

#include <cstdint>

namespace qavpack
{
namespace
{

// The length of the valid UTF-8 sequence at s[i] (2 to 4 bytes, shortest
// form, no surrogate, at most U+10FFFF) with its code point in code, or 0.
int utf8_sequence(const std::string &s, size_t i, uint32_t &code)
{
    auto byte = [&s](size_t at) { return at < s.size() ? uint8_t(s[at]) : uint8_t{0}; };
    uint8_t lead = byte(i);
    int n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    uint32_t v = lead & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (byte(i + k) & 0x3F);
    }
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (n == 0 || v < shortest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    code = v;
    return n;
}

} // namespace

std::string shown(const std::string &name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        uint32_t c = uint8_t(name[i]);
        int n = c >= 0x80 ? utf8_sequence(name, i, c) : 0;
        bool control = c < ' ' || (c >= 0x7F && c <= 0x9F);
        for (int k = n ? n : 1; k > 0; k--, i++) {
            auto b = uint8_t(name[i]);
            if (control)
                out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
            else
                out += char(b);
        }
    }
    return out;
}

} // namespace qavpack
