// The archive tools' display rule, unit by unit: which characters are shown
// as they are and which as \xHH, at the edges of every escaped range.
#include "qav_shown.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The text shown by the rule, as the stub and qavpack write it.
std::string shown(const std::string &text)
{
    std::string out;
    char code[4];
    for (const char *p = text.c_str(); *p;) {
        bool escaped;
        int n = qav_shown_unit(p, &escaped);
        for (; n > 0; n--, p++)
            if (escaped)
                out.append(code, qav_escape_byte(uint8_t(*p), code));
            else
                out += *p;
    }
    return out;
}

// The UTF-8 encoding of the code point c.
std::string utf8(uint32_t c)
{
    std::string s;
    if (c < 0x80)
        return std::string(1, char(c));
    if (c < 0x800)
        return {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    return {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
            char(0x80 | (c & 0x3F))};
}

std::string escaped(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes)
        out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
    return out;
}

TEST(qav_shown, code_points_at_the_edges_of_each_range)
{
    struct Case {
        uint32_t code;
        bool escaped;
    } cases[] = {
        {0x01, true},    {0x1F, true},    {0x20, false},    {0x7E, false},   {0x7F, true},
        {0x80, true},    {0x9F, true},    {0xA0, false},    {0xE9, false},   {0x200A, false},
        {0x200B, true},  {0x200F, true},  {0x2010, false},  {0x2029, false}, {0x202A, true},
        {0x202E, true},  {0x202F, false}, {0x2065, false},  {0x2066, true},  {0x2069, true},
        {0x206A, false}, {0xFEFF, false}, {0x1F4E6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::string s = utf8(c.code);
        EXPECT_EQ(shown("<" + s + ">"), "<" + (c.escaped ? escaped(s) : s) + ">");
    }
}

// Bytes of no valid sequence are single units: a raw C1 byte is escaped,
// others are shown as they are; a cut sequence never reads past the NUL.
TEST(qav_shown, bytes_of_no_valid_sequence)
{
    struct Case {
        std::string raw, shown;
    } cases[] = {
        {"\x9b", "\\x9b"},
        {"\xe9", "\xe9"},
        {"\xc0\x9b", "\xc0\\x9b"},                   // an overlong form
        {"\xed\xa0\x80", "\xed\xa0\\x80"},           // a surrogate
        {"\xe2\x80", "\xe2\\x80"},                   // cut by the end
        {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"}, // past U+10FFFF
    };
    for (const Case &c : cases)
        EXPECT_EQ(shown(c.raw), c.shown) << escaped(c.raw);
}

} // namespace
