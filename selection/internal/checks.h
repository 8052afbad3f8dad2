// What the selection database takes as a name or a path, shared by the
// library (which checks every change and every file it reads) and by
// optella-register (which says so before it locks anything), and how such
// a text is shown in a message.  Private: not installed, and the library's
// version script keeps these inline functions out of its interface.
#pragma once

#include <cstdio>
#include <cstring>
#include <limits.h>
#include <string>

namespace selection_io
{

// The length of the valid UTF-8 sequence at text[at], or 0 when the bytes
// there are not one (a lone continuation byte, a truncated or overlong
// sequence, a surrogate, or a code point beyond U+10FFFF).
inline size_t utf8_sequence(const std::string &text, size_t at)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned long code;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char d = static_cast<unsigned char>(text[at + i]);
        if ((d & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (d & 0x3f);
    }
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// Whether the bytes at text[at] are a control character, and how many
// bytes it takes: C0 and DEL; C1 as a raw byte 0x80-0x9f outside a valid
// UTF-8 sequence, or as U+0080-U+009F encoded in UTF-8.
inline size_t control_at(const std::string &text, size_t at)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f)
        return 1;
    size_t length = utf8_sequence(text, at);
    if (length == 0)
        return c <= 0x9f ? 1 : 0;
    if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f)
        return 2;
    return 0;
}

// Whether the valid UTF-8 sequence of `length` bytes at text[at] is an
// invisible format character that can reorder or hide what a terminal
// shows: U+200B-U+200F (zero widths, direction marks), U+202A-U+202E (the
// embeddings and overrides) and U+2066-U+2069 (the isolates).
inline bool invisible_format_at(const std::string &text, size_t at, size_t length)
{
    if (length != 3 || static_cast<unsigned char>(text[at]) != 0xe2)
        return false;
    const unsigned char b = static_cast<unsigned char>(text[at + 1]),
                        c = static_cast<unsigned char>(text[at + 2]);
    return (b == 0x80 && ((c >= 0x8b && c <= 0x8f) || (c >= 0xaa && c <= 0xae))) ||
           (b == 0x81 && c >= 0xa6 && c <= 0xa9);
}

// The text as a message or a listing may show it: control characters (see
// control_at) and the invisible format characters as \xNN, each of their
// bytes; everything else, a backslash included, as it is.
inline std::string shown(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t escaped = control_at(text, at);
        const size_t length = utf8_sequence(text, at);
        if (escaped == 0 && invisible_format_at(text, at, length))
            escaped = length;
        if (escaped == 0) {
            out.append(text, at, length ? length : 1);
            at += length ? length : 1;
            continue;
        }
        for (; escaped > 0; --escaped) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at++]));
            out += hex;
        }
    }
    return out;
}

// Why the text cannot be a name or path in the database, or null.  A
// control character would be written as a reference the reader refuses, or
// reach a terminal raw from a listing.
inline const char *text_fault(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        if (control_at(text, at) != 0)
            return "holds a control character";
        size_t length = utf8_sequence(text, at);
        at += length ? length : 1;
    }
    return nullptr;
}

// Why the path cannot be a link or candidate of the database, or null: it
// must be absolute, with no empty, "." or ".." component and no "/" at the
// end, so that it names one file the same way whatever the directories on
// the way are now.
inline const char *path_shape_fault(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return "is not an absolute path";
    if (path.size() == 1 || path.back() == '/')
        return "ends in \"/\"";
    for (size_t start = 1; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part.empty())
            return "has an empty component (\"//\")";
        if (part == ".")
            return "has a \".\" component";
        if (part == "..")
            return "has a \"..\" component";
        start = slash + 1;
    }
    return nullptr;
}

// Why the path cannot even be read as a link or candidate, or null: it
// must be absolute.  An older version wrote the other shapes that
// path_shape_fault() refuses, so a database that holds them is still read.
inline const char *path_read_fault(const std::string &path)
{
    return path.empty() || path[0] != '/' ? "is not an absolute path" : nullptr;
}

// Whether the link at path cannot be placed as written: a "/" at its end
// leaves no name, and a ".." component names a different directory when
// one on the way is replaced.  Empty and "." components name the same
// directory whatever is on the way, and are walked as if absent.
inline const char *path_unplaceable(const std::string &path)
{
    const char *fault = path_shape_fault(path);
    if (!fault || strstr(fault, "empty component") || strstr(fault, "\".\" component"))
        return nullptr;
    return fault;
}

// The longest name a link may end in: a link is replaced through a
// temporary name beside it, "." NAME ".optella-new-" and 12 letters,
// which must itself be a name the file system takes.
constexpr size_t longest_link_name = NAME_MAX - 26;

// Why the link path is too long to be made, or null: longer than PATH_MAX
// allows, with a directory longer than NAME_MAX, or ending in a name
// longer than longest_link_name.  Such a link would be stored, and then
// every run that brings the links in line would fail on it.
inline const char *link_length_fault(const std::string &path)
{
    static_assert(PATH_MAX == 4096 && NAME_MAX == 255, "the messages give the limits");
    if (path.size() >= PATH_MAX)
        return "is longer than 4095 bytes";
    const size_t last = path.rfind('/') + 1;
    if (path.size() - last > longest_link_name)
        return "ends in a name longer than 229 bytes (room is kept for the temporary name "
               "beside it)";
    for (size_t start = 0; start < last;) {
        size_t slash = path.find('/', start);
        if (slash - start > NAME_MAX)
            return "has a component longer than 255 bytes";
        start = slash + 1;
    }
    return nullptr;
}

// Both: what a change may write.
inline const char *path_fault(const std::string &path)
{
    const char *fault = path_shape_fault(path);
    return fault ? fault : text_fault(path);
}

} // namespace selection_io
