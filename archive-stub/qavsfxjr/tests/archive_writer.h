// Test-side writer of archives for the stub: headers with their CRC-32, and a
// bit writer with canonical Huffman codes for hand-built compressed streams.
// Kept independent of the stub's sources so that a shared mistake cannot
// hide itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qavtest
{

inline uint32_t crc32(const std::string &data)
{
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline std::string le16(uint32_t v)
{
    return {char(v & 0xFF), char((v >> 8) & 0xFF)};
}

inline std::string le32(uint32_t v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// One header's fields; the defaults describe a stored file.
struct Header {
    std::string name;
    std::string comment;
    int method = 0;
    int file_type = 0;
    uint32_t timestamp = 1000000000;
    int64_t packed_size = -1;   // -1: the size of the data
    int64_t unpacked_size = -1; // -1: the size of the content
    int64_t data_crc = -1;      // -1: the CRC of the content
    unsigned fixed_size = 30;
    std::string extended;    // raw extended-header list, before its 0 end
    int64_t header_crc = -1; // -1: the right CRC
};

inline std::string basic_header(const Header &h, const std::string &data,
                                const std::string &content)
{
    std::string b(h.fixed_size, '\0');
    b[0] = char(h.fixed_size);
    b[5] = char(h.method);
    b[6] = char(h.file_type);
    auto put32 = [&b](size_t at, uint32_t v) {
        if (at + 4 <= b.size())
            b.replace(at, 4, le32(v));
    };
    put32(8, h.timestamp);
    put32(12, uint32_t(h.packed_size < 0 ? data.size() : h.packed_size));
    put32(16, uint32_t(h.unpacked_size < 0 ? content.size() : h.unpacked_size));
    put32(20, uint32_t(h.data_crc < 0 ? crc32(content) : h.data_crc));
    return b + h.name + '\0' + h.comment + '\0';
}

// A whole header around a basic header given as bytes.
inline std::string wrap_header(const std::string &basic, const Header &h = {})
{
    uint32_t crc = h.header_crc < 0 ? crc32(basic) : uint32_t(h.header_crc);
    return le16(0xEA60) + le16(uint32_t(basic.size())) + basic + le32(crc) + h.extended + le16(0);
}

// An entry: its header and its data. content is what the data expands to.
inline std::string entry(const Header &h, const std::string &data, const std::string &content)
{
    return wrap_header(basic_header(h, data, content), h) + data;
}

inline std::string stored(const std::string &name, const std::string &content)
{
    Header h;
    h.name = name;
    return entry(h, content, content);
}

inline std::string directory(const std::string &name)
{
    Header h;
    h.name = name;
    h.file_type = 3;
    return entry(h, "", "");
}

inline std::string main_header(const std::string &comment = "")
{
    Header h;
    h.name = "archive";
    h.comment = comment;
    return entry(h, "", "");
}

inline std::string end_marker()
{
    return le16(0xEA60) + le16(0);
}

inline std::string archive(const std::vector<std::string> &entries, const std::string &comment = "")
{
    std::string a = main_header(comment);
    for (const auto &e : entries)
        a += e;
    return a + end_marker();
}

// Bits most significant first, as the decoder reads them.
class BitWriter
{
  public:
    void put(uint32_t value, int bits)
    {
        for (int k = bits - 1; k >= 0; k--) {
            if (count_ % 8 == 0)
                bytes_.push_back('\0');
            if ((value >> k) & 1)
                bytes_.back() = char(bytes_.back() | (0x80 >> (count_ % 8)));
            count_++;
        }
    }
    const std::string &bytes() const
    {
        return bytes_;
    }

  private:
    std::string bytes_;
    long count_ = 0;
};

// A canonical code from code lengths: shorter codes first, equal lengths in
// symbol order.
struct Code {
    std::vector<int> lengths;
    std::vector<uint32_t> codes;

    explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(lengths.size())
    {
        uint32_t next = 0;
        for (int len = 1; len <= 20; len++) {
            for (size_t s = 0; s < lengths.size(); s++)
                if (lengths[s] == len)
                    codes[s] = next++;
            next <<= 1;
        }
    }
    void put(BitWriter &w, int symbol) const
    {
        w.put(codes[symbol], lengths[symbol]);
    }
};

// Complete codes with every symbol present: the lengths fill the code space.
inline Code flat_symbol_code()
{
    std::vector<int> l(510, 9);
    l[0] = l[1] = 8;
    return Code(l);
}

inline Code flat_distance_code()
{
    std::vector<int> l(17, 4);
    l[15] = l[16] = 5;
    return Code(l);
}

inline Code flat_length_code()
{
    std::vector<int> l(19, 4);
    std::fill(l.begin() + 13, l.end(), 5);
    return Code(l);
}

// Lengths of an auxiliary code: 3 bits each, 7 and more continued in unary.
inline void put_aux_length(BitWriter &w, int c)
{
    if (c < 7) {
        w.put(c, 3);
        return;
    }
    w.put(7, 3);
    for (int k = 7; k < c; k++)
        w.put(1, 1);
    if (c < 20)
        w.put(0, 1);
}

// An auxiliary code written in full: count, lengths, and for the code-length
// code the 2-bit zero run (here 0) after the third length.
inline void put_aux_code(BitWriter &w, const Code &code, bool zero_run)
{
    w.put(uint32_t(code.lengths.size()), 5);
    for (size_t i = 0; i < code.lengths.size(); i++) {
        put_aux_length(w, code.lengths[i]);
        if (zero_run && i == 2)
            w.put(0, 2);
    }
}

// The literal/length code written one length per code-length symbol.
inline void put_symbol_code(BitWriter &w, const Code &code, const Code &length_code)
{
    w.put(uint32_t(code.lengths.size()), 9);
    for (int len : code.lengths)
        length_code.put(w, len == 0 ? 0 : len + 2);
}

// A literal (0-255) or a match of length 3-256 at distance value 0-65535.
struct Token {
    int length; // 0: literal
    int value;  // the byte, or the distance value
};

inline Token lit(int byte)
{
    return {0, byte & 0xFF};
}

inline Token match(int length, int distance)
{
    return {length, distance};
}

inline void put_distance(BitWriter &w, const Code &code, int d)
{
    if (d == 0) {
        code.put(w, 0);
        return;
    }
    int j = 1;
    while ((2 << (j - 1)) <= d)
        j++;
    code.put(w, j);
    w.put(uint32_t(d - (1 << (j - 1))), j - 1);
}

// The symbols of one block after its header, in the flat codes.
inline void put_tokens(BitWriter &w, const std::vector<Token> &tokens)
{
    Code symbols = flat_symbol_code(), distances = flat_distance_code();
    for (const Token &t : tokens) {
        if (t.length == 0) {
            symbols.put(w, t.value);
            continue;
        }
        symbols.put(w, t.length + 253);
        put_distance(w, distances, t.value);
    }
}

// A block header with the flat codes; count 0 means the rest of the entry.
inline void put_flat_block_header(BitWriter &w, uint32_t count)
{
    w.put(count, 16);
    Code lengths = flat_length_code();
    put_aux_code(w, lengths, true);
    put_symbol_code(w, flat_symbol_code(), lengths);
    put_aux_code(w, flat_distance_code(), false);
}

// A whole stream: tokens in blocks of at most block_size symbols.
inline std::string compress(const std::vector<Token> &tokens, size_t block_size = 65535)
{
    BitWriter w;
    for (size_t at = 0; at < tokens.size(); at += block_size) {
        size_t n = std::min(block_size, tokens.size() - at);
        put_flat_block_header(w, uint32_t(n));
        put_tokens(w, std::vector<Token>(tokens.begin() + at, tokens.begin() + at + n));
    }
    return w.bytes();
}

inline std::vector<Token> literals(const std::string &s)
{
    std::vector<Token> t;
    for (unsigned char c : s)
        t.push_back(lit(c));
    return t;
}

// What tokens expand to, byte by byte from the bytes already produced.
inline std::string expand(const std::vector<Token> &tokens)
{
    std::string out;
    for (const Token &t : tokens) {
        if (t.length == 0) {
            out += char(t.value);
            continue;
        }
        for (int k = 0; k < t.length; k++)
            out += out[out.size() - t.value - 1];
    }
    return out;
}

inline std::string compressed(const std::string &name, const std::vector<Token> &tokens)
{
    Header h;
    h.name = name;
    h.method = 1;
    std::string content = expand(tokens);
    return entry(h, compress(tokens), content);
}

} // namespace qavtest
