// Strict reading of the selection libraries' XML files, shared by libkelp
// and liboptella and private to them (inline, outside their interfaces).
//
// A file that is not plainly well-formed is refused rather than guessed at:
// one root element, no attribute twice on an element, no entity but the
// five predefined ones, characters (raw or as references) only of those
// that XML allows (so never NUL, which would cut a name short), and no element
// nested deeper than a bound, so that no reader or writer of the tree can
// recurse or indent without limit.  Texts are plain bytes: they are read
// and written unconverted, whatever encoding the file declares.
#pragma once

#include "fileio.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include <pugixml.hpp>

namespace selection_io
{

// Elements nested deeper than this are refused.
constexpr size_t deepest_element = 64;

// Appends code point c in UTF-8.
inline void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The character that a reference "#123" or "#x7b" (between & and ;)
// stands for; false unless it is one that XML allows.
inline bool character_reference(const std::string &name, uint32_t &c)
{
    const bool hex = name.size() > 1 && name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (name.size() <= first || name.size() > first + 8)
        return false;
    c = 0;
    for (size_t i = first; i < name.size(); ++i) {
        char d = name[i];
        uint32_t v;
        if (d >= '0' && d <= '9')
            v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
            v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
            v = static_cast<uint32_t>(d - 'A' + 10);
        else
            return false;
        c = c * (hex ? 16 : 10) + v;
        if (c > 0x10ffff)
            return false;
    }
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
           (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
}

// The text with its references replaced; throws, naming path, at one that
// is not defined or stands for no allowed character.
inline std::string decode_references(const std::string &path, const char *text)
{
    static const struct {
        const char *name;
        char c;
    } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p != '&') {
            out += *p;
            continue;
        }
        const char *end = p + 1;
        while (*end && *end != ';' && *end != '&' && *end != '<' && end - p <= 16)
            ++end;
        if (*end != ';')
            fail(path, "malformed XML: an '&' that begins no reference");
        const std::string name(p + 1, end);
        bool known = false;
        for (const auto &e : predefined)
            if (name == e.name) {
                out += e.c;
                known = true;
            }
        uint32_t c;
        if (!known && !name.empty() && name[0] == '#') {
            if (!character_reference(name, c))
                fail(path, "malformed XML: &" + name + "; is not a character that XML allows");
            append_utf8(out, c);
            known = true;
        }
        if (!known)
            fail(path, "malformed XML: undefined entity &" + name + ";");
        p = end;
    }
    return out;
}

// Refuses a raw character that XML does not allow: a C0 control other than
// tab, line feed and carriage return.  The writer would give it back as a
// character reference, which the reader refuses, so one such byte anywhere
// would let the next rewrite make a file that no program reads.
inline void check_raw_characters(const std::string &path, const std::string &data)
{
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            char code[8];
            snprintf(code, sizeof code, "0x%02x", c);
            fail(path, std::string("malformed XML: the character ") + code + " at offset " +
                           std::to_string(i) + " is not one that XML allows");
        }
    }
}

// Checks one element (its depth counted from 1 at the root) and replaces
// the references in its attributes.
inline void check_element(const std::string &path, pugi::xml_node element, size_t depth)
{
    const std::string where = std::string("<") + element.name() + ">";
    if (depth > deepest_element)
        fail(path, where + " nested deeper than " + std::to_string(deepest_element) + " levels");
    std::set<std::string> seen;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (!seen.insert(a.name()).second)
            fail(path, where + ": attribute \"" + a.name() + "\" given twice");
        a.set_value(decode_references(path, a.value()).c_str());
    }
}

// Parses data, the contents of path, into doc with pugixml's `options`
// (its own replacement of references is left out, ours is strict); throws
// unless the file is as the header comment says.
inline void load_xml(const std::string &path, const std::string &data, pugi::xml_document &doc,
                     unsigned options)
{
    check_raw_characters(path, data);
    pugi::xml_parse_result parsed = doc.load_buffer(
        data.data(), data.size(), options & ~pugi::parse_escapes, pugi::encoding_utf8);
    if (parsed.status == pugi::status_out_of_memory)
        fail(path, "out of memory while reading the file");
    if (!parsed)
        fail(path, std::string("malformed XML: ") + parsed.description() + " at offset " +
                       std::to_string(parsed.offset));
    size_t roots = 0, depth = 1;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            if (depth == 1 && ++roots > 1)
                fail(path,
                     std::string("malformed XML: a second root element <") + node.name() + ">");
            check_element(path, node, depth);
        } else if (node.type() == pugi::node_pcdata) {
            if (depth == 1)
                fail(path, "malformed XML: text outside the root element");
            node.set_value(decode_references(path, node.value()).c_str());
        }
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (!node.next_sibling() && depth > 1) {
            node = node.parent();
            --depth;
        }
        node = node.next_sibling();
    }
    if (roots == 0)
        fail(path, "no root element");
}

} // namespace selection_io
