// Strict reading of the selection libraries' XML files, shared by libkelp
// and liboptella and private to them (inline, outside their interfaces).
//
// A file that is not plainly well-formed is refused rather than guessed at:
// one root element with nothing outside it but white space, comments,
// processing instructions and (before it) a document type, no raw '<' in an
// attribute value, no attribute twice on an element, no entity but the
// five predefined ones, characters (raw or as references) only of those
// that XML allows (so never NUL, which would cut a name short), and no element
// nested deeper than a bound, so that no reader or writer of the tree can
// recurse or indent without limit.  Texts are plain bytes: they are read
// and written unconverted, whatever encoding the file declares.
#pragma once

#include "fileio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The place of data[at] as a message names it: "line L, column C", both
// counted from 1, columns in bytes.
inline std::string place_of(const std::string &data, size_t at)
{
    size_t line = 1, start = 0;
    for (size_t i = 0; i < at && i < data.size(); ++i)
        if (data[i] == '\n') {
            ++line;
            start = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - start + 1);
}

// The reading of a file's structure that pugixml lets through: what stands
// outside the root element, and the raw text of each tag.
class structure_check
{
  public:
    structure_check(const std::string &path, const std::string &data) : path_(path), data_(data) {}

    // Throws at the first place where the file is not well-formed XML in
    // what pugixml would pass over: text outside the root element, a second
    // root, after the root anything but white space, comments and
    // processing instructions, or a raw '<' in an attribute value.  What it
    // cannot follow it leaves to pugixml, which refuses it.
    void run()
    {
        if (data_.compare(0, 3, "\xef\xbb\xbf") == 0)
            at_ = 3;
        bool root_seen = false;
        for (;;) {
            skip_space();
            if (at_ >= data_.size())
                return;
            if (starts("<?")) {
                if (!skip_past("?>"))
                    return;
            } else if (starts("<!--")) {
                if (!skip_past("-->"))
                    return;
            } else if (starts("<!DOCTYPE") && !root_seen) {
                if (!skip_doctype())
                    return;
            } else if (data_[at_] == '<' && at_ + 1 < data_.size() && data_[at_ + 1] != '/' &&
                       data_[at_ + 1] != '!') {
                if (root_seen)
                    refuse("a second root element <" + name_at(at_ + 1) + ">");
                root_seen = true;
                if (!skip_element())
                    return;
            } else {
                refuse(data_[at_] == '<' ? "markup outside the root element"
                                         : "text outside the root element");
            }
        }
    }

  private:
    [[noreturn]] void refuse(const std::string &what)
    {
        fail(path_, "malformed XML: " + what + " at " + place_of(data_, at_));
    }

    bool starts(const char *text) const
    {
        return data_.compare(at_, strlen(text), text) == 0;
    }

    static bool space(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }

    void skip_space()
    {
        while (at_ < data_.size() && space(data_[at_]))
            ++at_;
    }

    // Moves behind the next `end`; false at the end of the data.
    bool skip_past(const char *end)
    {
        size_t found = data_.find(end, at_);
        if (found == std::string::npos)
            return false;
        at_ = found + strlen(end);
        return true;
    }

    std::string name_at(size_t from) const
    {
        size_t end = from;
        while (end < data_.size() && !space(data_[end]) && data_[end] != '/' && data_[end] != '>' &&
               end - from < 64)
            ++end;
        return data_.substr(from, end - from);
    }

    // A document type, its internal subset and quoted texts included.
    bool skip_doctype()
    {
        int brackets = 0;
        for (; at_ < data_.size(); ++at_) {
            const char c = data_[at_];
            if (c == '"' || c == '\'') {
                size_t close = data_.find(c, at_ + 1);
                if (close == std::string::npos)
                    return false;
                at_ = close;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                ++at_;
                return true;
            }
        }
        return false;
    }

    // A start tag from its '<': its attributes' values are checked.  True
    // for one that ends in "/>".
    bool skip_start_tag(bool &empty)
    {
        at_ += 1 + name_at(at_ + 1).size();
        for (;;) {
            skip_space();
            if (at_ >= data_.size())
                return false;
            if (starts("/>") || data_[at_] == '>') {
                empty = data_[at_] == '/';
                at_ += empty ? 2 : 1;
                return true;
            }
            while (at_ < data_.size() && data_[at_] != '=' && !space(data_[at_]) &&
                   data_[at_] != '>' && data_[at_] != '/')
                ++at_;
            skip_space();
            if (at_ >= data_.size() || data_[at_] != '=')
                return false;
            ++at_;
            skip_space();
            if (at_ >= data_.size() || (data_[at_] != '"' && data_[at_] != '\''))
                return false;
            const size_t close = data_.find(data_[at_], at_ + 1);
            if (close == std::string::npos)
                return false;
            const void *raw = memchr(data_.data() + at_ + 1, '<', close - at_ - 1);
            if (raw) {
                at_ = static_cast<size_t>(static_cast<const char *>(raw) - data_.data());
                refuse("a raw '<' in an attribute value");
            }
            at_ = close + 1;
        }
    }

    // The root element from its '<' to the end of its end tag; false where
    // the data ends first or a tag cannot be followed.
    bool skip_element()
    {
        size_t depth = 0;
        do {
            const size_t open = data_.find('<', at_);
            if (open == std::string::npos)
                return false;
            at_ = open;
            bool ok = true;
            if (starts("<!--"))
                ok = skip_past("-->");
            else if (starts("<![CDATA["))
                ok = skip_past("]]>");
            else if (starts("<?"))
                ok = skip_past("?>");
            else if (starts("</")) {
                ok = skip_past(">");
                --depth;
            } else if (starts("<!")) {
                return false;
            } else {
                bool empty = false;
                ok = skip_start_tag(empty);
                if (!empty)
                    ++depth;
            }
            if (!ok)
                return false;
        } while (depth > 0);
        return true;
    }

    const std::string &path_;
    const std::string &data_;
    size_t at_ = 0;
};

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
    structure_check(path, data).run();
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
