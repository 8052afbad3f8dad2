// Length-limited canonical Huffman codes for the packer's block coder.
//
// The extractor accepts only codes that fill the code space exactly, so every
// code built here is complete: a code with two or more used symbols is a full
// binary tree, and a code with fewer is reported as a one-symbol code, which
// the stream carries in its own short form and which costs no bits per symbol.
#pragma once

#include "qav_format.h"

#include <cstdint>

namespace qavpack
{

// Longest code the extractor's tables accept.
constexpr int huffman_max_bits = QAV_MAX_CODE_LENGTH;

struct huffman_code {
    int count = 0;          // symbols in the alphabet
    int used = 0;           // symbols with a non-zero frequency
    int single = 0;         // the symbol of a one-symbol code (used <= 1)
    uint8_t lengths[512]{}; // code length per symbol, 0: no code
    uint16_t codes[512]{};  // code bits, right-aligned, sent most significant bit first
};

// Builds the code for freqs[0..count-1] (count <= 512) with no code longer than
// max_bits. With fewer than two used symbols all lengths stay 0 and `single`
// names the symbol to send in the one-symbol form (0 when no symbol is used).
void huffman_build(huffman_code &code, const uint32_t *freqs, int count, int max_bits);

// Assigns canonical code bits from code.lengths: shorter codes first, codes of
// one length in increasing symbol order.
void huffman_assign_codes(huffman_code &code);

} // namespace qavpack
