// Archive layout, as the extractor reads it (all integers little-endian):
//   id 0xEA60 (2) | basic size S (2) | basic header (S) | CRC-32 of it (4) |
//   extended headers, here none: a size word of 0 (2)
// Basic header: fixed size F (1), archiver version, minimum version, host
// (1 each), flags (1), method (1), file type (1), reserved (1), timestamp (4),
// packed size (4), unpacked size (4), data CRC (4), offset of the base name in
// the name (2), mode (2), reserved (2), then the name and the comment, each
// NUL-terminated. The archive is the main header, each entry header followed
// by its data, and a header of basic size 0.
#include "qavpack_archive.h"

#include "qav_crc32.h"
#include "qavpack_compress.h"

#include <algorithm>

namespace qavpack
{

namespace
{

constexpr uint8_t archiver_version = 11;
constexpr uint8_t extract_version = 1;
constexpr uint8_t host_unix = 2;

void put16(std::vector<uint8_t> &v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

} // namespace

// The format's one CRC-32 (qav_crc32.cpp), whose tables are built once, on
// the first call, whichever thread makes it.
uint32_t crc32_update(uint32_t value, const uint8_t *p, size_t n)
{
    static const bool tables_built = (crc32_init_table(), true);
    (void)tables_built;
    return ~crc32_run(~value, p, static_cast<long>(n));
}

uint32_t crc32(const uint8_t *data, size_t n)
{
    return crc32_update(0, data, n);
}

namespace
{

// Product of two polynomials modulo the CRC polynomial, in the reflected
// bit order of the register (bit 31 is x^0).
uint32_t multiply_mod_poly(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ QAV_CRC32_POLY : b >> 1;
    }
    return product;
}

} // namespace

// Appending B to A multiplies A's register by x^(8 * length_b); the start
// value and the final complement cancel out between the two CRCs.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b)
{
    uint32_t shift = 1u << 31;  // x^0
    uint32_t square = 1u << 23; // x^8: one byte
    for (uint64_t n = length_b; n != 0; n >>= 1) {
        if (n & 1)
            shift = multiply_mod_poly(shift, square);
        square = multiply_mod_poly(square, square);
    }
    return multiply_mod_poly(shift, crc_a) ^ crc_b;
}

std::vector<uint8_t> encode_header(const header_fields &h)
{
    std::vector<uint8_t> basic = {static_cast<uint8_t>(fixed_size + h.padding),
                                  archiver_version,
                                  extract_version,
                                  host_unix,
                                  0,
                                  static_cast<uint8_t>(h.method),
                                  static_cast<uint8_t>(h.file_type),
                                  0};
    put32(basic, h.timestamp);
    put32(basic, h.packed_size);
    put32(basic, h.unpacked_size);
    put32(basic, h.data_crc);
    size_t slash = h.name.rfind('/');
    put16(basic, slash == std::string::npos ? 0 : static_cast<uint32_t>(slash + 1));
    put16(basic, h.mode);
    put16(basic, 0);
    basic.insert(basic.end(), static_cast<size_t>(h.padding), 0);
    basic.insert(basic.end(), h.name.begin(), h.name.end());
    basic.push_back(0);
    basic.insert(basic.end(), h.comment.begin(), h.comment.end());
    basic.push_back(0);

    std::vector<uint8_t> out;
    out.reserve(basic.size() + 10);
    put16(out, header_id);
    put16(out, static_cast<uint32_t>(basic.size()));
    out.insert(out.end(), basic.begin(), basic.end());
    put32(out, crc32(basic.data(), basic.size()));
    put16(out, 0);
    return out;
}

void keep_from_shells(header_fields &h)
{
    size_t basic_size = fixed_size + h.name.size() + h.comment.size() + 2;
    if ((basic_size & 0xFF) == '\n')
        h.padding = 1;
}

std::vector<uint8_t> end_marker()
{
    std::vector<uint8_t> out;
    put16(out, header_id);
    put16(out, 0);
    return out;
}

std::vector<uint8_t> encode_entry_data(const std::vector<uint8_t> &bytes, int level,
                                       header_fields &h)
{
    h.unpacked_size = static_cast<uint32_t>(bytes.size());
    h.data_crc = crc32(bytes.data(), bytes.size());
    h.method = method_stored;
    h.packed_size = h.unpacked_size;
    if (level <= 0 || bytes.empty())
        return {};
    std::vector<uint8_t> packed = compress(bytes.data(), bytes.size(), level);
    if (packed.size() >= bytes.size())
        return {};
    h.method = method_compressed;
    h.packed_size = static_cast<uint32_t>(packed.size());
    return packed;
}

int64_t first_header(const uint8_t *bytes, size_t n)
{
    for (size_t o = 0; o + 4 <= n; o++) {
        if (bytes[o] != (header_id & 0xFF) || bytes[o + 1] != header_id >> 8)
            continue;
        size_t size = bytes[o + 2] | size_t{bytes[o + 3]} << 8;
        size_t crc_at = o + 4 + size;
        if (size > basic_size_max || crc_at + 4 > n)
            continue;
        uint32_t stored = bytes[crc_at] | uint32_t{bytes[crc_at + 1]} << 8 |
                          uint32_t{bytes[crc_at + 2]} << 16 | uint32_t{bytes[crc_at + 3]} << 24;
        if (crc32(bytes + o + 4, size) == stored)
            return static_cast<int64_t>(o);
    }
    return -1;
}

} // namespace qavpack
