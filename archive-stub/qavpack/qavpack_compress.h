// The packer's compressor: LZ77 over the extractor's 26624-byte window,
// coded in blocks that each carry their own canonical Huffman codes.
#pragma once

#include "qav_format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qavpack
{

constexpr int window_size = QAV_WINDOW_SIZE; // the extractor's sliding window
constexpr int match_min = QAV_MIN_MATCH;
constexpr int match_max = QAV_MAX_MATCH;
constexpr int literal_length_symbols = QAV_SYMBOL_COUNT; // 256 literals, lengths 3..256
constexpr int distance_symbols = QAV_DISTANCE_COUNT;
constexpr int code_length_symbols = QAV_LENGTH_CODE_COUNT;

constexpr int level_fastest = 1;
constexpr int level_best = 9;
constexpr int level_default = 6;

// A coded stream: whole blocks, the last byte padded with zero bits.
struct coded_stream {
    std::vector<uint8_t> bytes;
    uint64_t bits = 0; // length before the padding
};

// Compresses data[0..size-1] at an effort level from level_fastest to
// level_best and returns the coded stream. Blocks hold at most
// `block_symbols` literal/length symbols (1..65535); the default suits all data.
std::vector<uint8_t> compress(const uint8_t *data, size_t size, int level, int block_symbols = 0);

// Compresses data[history..size-1] only. The `history` bytes before it are
// what the decoder's window will hold at that point, so matches may reach
// back into them (at most window_size bytes back). This is how a large entry
// is cut into pieces packed side by side: each piece is given the bytes
// before it, and the pieces' streams are joined bit to bit.
coded_stream compress_piece(const uint8_t *data, size_t size, size_t history, int level,
                            int block_symbols = 0);

} // namespace qavpack
