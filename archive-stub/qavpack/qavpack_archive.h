// Writing archives in the QAV format: headers with their CRC-32, entry data
// stored or compressed, and the end marker.
#pragma once

#include "qav_format.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qavpack
{

// The format's numbers, as the packer's code names them.
constexpr int header_id = QAV_HEADER_ID;
constexpr int basic_size_max = QAV_MAX_BASIC_SIZE;
constexpr int fixed_size = QAV_FIXED_SIZE;        // fixed part of a basic header; the name follows
constexpr int name_max = QAV_NAME_SIZE - 1;       // longest name the extractor keeps whole
constexpr int comment_max = QAV_COMMENT_SIZE - 1; // longest comment the extractor keeps whole
constexpr int32_t entry_size_max = INT32_MAX;

constexpr int method_stored = QAV_METHOD_STORED;
constexpr int method_compressed = QAV_METHOD_COMPRESSED;
constexpr int type_binary = QAV_FILE_TYPE_BINARY;
constexpr int type_main = QAV_FILE_TYPE_MAIN;
constexpr int type_directory = QAV_FILE_TYPE_DIRECTORY;

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n); // crc starts at 0
uint32_t crc32(const uint8_t *data, size_t n);
// The CRC-32 of A followed by B, from the CRC-32 of each and B's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

struct header_fields {
    int method = method_stored;
    int file_type = type_binary;
    uint32_t timestamp = 0; // Unix seconds
    uint32_t packed_size = 0;
    uint32_t unpacked_size = 0;
    uint32_t data_crc = 0;
    uint16_t mode = 0; // permission bits, kept for the record
    int padding = 0;   // zero bytes between the fixed fields and the name
    std::string name;  // '/' separated
    std::string comment;
};

// The complete header, from its id to the empty extended-header list.
std::vector<uint8_t> encode_header(const header_fields &h);

// Makes a main header that no shell runs as a script: in a plain archive it
// is the file's start, and a file the kernel cannot run is read by sh as a
// script unless a NUL comes before its first line feed. Only the basic
// size's low byte, before the first NUL, moves with what the header holds;
// when it would be a line feed, a byte of padding is added. (Its high byte
// stays below 0x0A: a base name has at most 255 bytes, a comment 2047.)
void keep_from_shells(header_fields &main_header);

// The header whose basic size 0 ends the archive.
std::vector<uint8_t> end_marker();

// Where the stub's search for its archive would stop in these bytes: the
// first offset at which a complete, correct header starts (the id, a basic
// size within the limit, a matching CRC), or -1.
int64_t first_header(const uint8_t *bytes, size_t n);

// Codes one file's bytes for the archive: compressed at `level` (1..9) when
// that is smaller, stored otherwise (and always at level 0). Fills method,
// sizes and CRC in h; returns the compressed data, or nothing when the bytes
// themselves are to follow the header.
std::vector<uint8_t> encode_entry_data(const std::vector<uint8_t> &bytes, int level,
                                       header_fields &h);

} // namespace qavpack
