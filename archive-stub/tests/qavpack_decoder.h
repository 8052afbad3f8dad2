// A plain reference decoder for the packer's unit tests: reads a compressed
// stream the way the extractor does (a 16-bit window fed byte by byte, zero
// bits after the data, 12- and 8-bit lookup tables with trees below them) and
// reports every stream the extractor would stop on as bad. Slow and simple on
// purpose; the round trips through the shipped extractor are the real check.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace qavpack_test
{

// Turns a packed bit stream back into bytes using canonical prefix codes and back references.
// expand() asks next_symbol() for a literal or a match length, and after a length it asks
// next_distance() how far back to copy. They see the input through window_, whose top bit is the
// next undecoded one; advance() refills it by way of spare_. When a block is used up,
// next_symbol() first loads the tables of the next one. Failures set bad_, which nothing clears,
// and the bit position is never rewound, so an object decodes one stream.
class reference_decoder
{
  public:
    static constexpr uint32_t window_bytes = 26624;

    reference_decoder(const std::vector<uint8_t> &packed) : in_(packed) {}

    // Decodes `size` bytes; false on a stream the extractor rejects or on a
    // match reaching back before the start of the entry or past the window.
    bool expand(size_t size, std::vector<uint8_t> &out)
    {
        // Loads the first two bytes into the empty window. out is appended to and not cleared, so
        // it must arrive empty for its size to be the position in the entry.
        advance(16);
        while (out.size() < size && !bad_) {
            int c = next_symbol();
            if (bad_)
                break;
            if (c < 256) {
                out.push_back(static_cast<uint8_t>(c));
                continue;
            }
            // Symbols 256 to 509 are match lengths 3 to 256: 256 - 253 = 3.
            int len = c - 253;
            uint32_t d = next_distance();
            // d is 0 for the byte just written, hence d + 1. The check must come before the copy,
            // whose index would otherwise wrap below zero.
            if (d + 1 > out.size() || d + 1 > window_bytes)
                return false;
            // The source index moves on as out grows, so a match may overlap its own output: with
            // d = 0 the last byte is repeated len times.
            for (int k = 0; k < len; k++)
                out.push_back(out[out.size() - d - 1]);
        }
        // A match running beyond size leaves out too long and fails here, as do input bytes that
        // were never fetched. The window loads ahead, so used_ counts bytes loaded, not bytes
        // decoded.
        return !bad_ && out.size() == size && used_ == in_.size();
    }

  private:
    // Held by reference: the caller's vector must outlive the decoder.
    const std::vector<uint8_t> &in_;
    size_t used_ = 0;
    uint16_t window_ = 0;
    uint8_t spare_ = 0;
    int spare_count_ = 0;
    bool bad_ = false;
    uint32_t block_left_ = 0;
    uint8_t symbol_lengths_[510]{};
    uint16_t symbol_table_[4096]{};
    uint8_t aux_lengths_[19]{};
    uint16_t aux_table_[256]{};
    // Children of the tree nodes, indexed by node number and shared by both tables. Symbol nodes
    // start at 510 and number at most 509, which gives 1019 entries; aux nodes start at 17 or 19
    // and stay far below 510, so rebuilding aux_table_ leaves the symbol trees intact.
    uint16_t zero_[1019]{}, one_[1019]{};

    uint8_t fetch()
    {
        // The end of the data does not set bad_, because the window runs 16 bits ahead of decoding
        // and still needs filling for the last symbols.
        return used_ < in_.size() ? in_[used_++] : 0;
    }

    void advance(int n)
    {
        window_ = static_cast<uint16_t>(window_ << n);
        while (n > spare_count_) {
            n -= spare_count_;
            window_ = static_cast<uint16_t>(window_ | (spare_ << n));
            spare_ = fetch();
            spare_count_ = 8;
        }
        spare_count_ -= n;
        // Bits of spare_ above spare_count_ are in the window already and land on their own
        // copies, so they need no mask.
        window_ = static_cast<uint16_t>(window_ | (spare_ >> spare_count_));
    }

    uint32_t take(int n)
    {
        uint32_t v = n == 0 ? 0 : window_ >> (16 - n);
        advance(n);
        return v;
    }

    void build(int count, const uint8_t *lengths, int table_bits, uint16_t *table, int entries)
    {
        uint32_t tally[17] = {}, first[18] = {}, step[17] = {};
        for (int s = 0; s < count; s++) {
            if (lengths[s] > 16) {
                bad_ = true;
                return;
            }
            tally[lengths[s]]++;
        }
        // first[len] becomes the first code of that length, left-aligned in 16 bits. Lengths 1, 2,
        // 2 give first[1] = 0, first[2] = 32768 and first[3] = 65536.
        for (int len = 1; len <= 16; len++)
            first[len + 1] = first[len] + (tally[len] << (16 - len));
        // The codes must fill the 16-bit space exactly; a gap is refused like an overlap. A lone
        // symbol can't meet this, so the readers handle it apart, as n == 0.
        if (first[17] != 65536) {
            bad_ = true;
            return;
        }
        int shift = 16 - table_bits;
        // Codes that fit the table switch to slot units: with 12 table bits, a 3-bit code fills 1
        // << 9 = 512 slots. Longer ones stay in 16-bit units.
        for (int len = 1; len <= table_bits; len++) {
            first[len] >>= shift;
            step[len] = 1u << (table_bits - len);
        }
        for (int len = table_bits + 1; len <= 16; len++)
            step[len] = 1u << (16 - len);
        // Slots from here on lead to trees, where 0 means no node yet, so values from an earlier
        // block must go. Without long codes the start is 65536, which the cast turns into 0, and
        // nothing is cleared.
        uint32_t i = static_cast<uint16_t>(first[table_bits + 1]) >> shift;
        for (uint32_t k = i; i != 0 && k < static_cast<uint32_t>(entries); k++)
            table[k] = 0;
        // Nodes are numbered from count up, which lets the lookups tell a symbol (below count)
        // from a node to follow.
        int next = count;
        uint32_t probe = 1u << (15 - table_bits);
        for (int s = 0; s < count; s++) {
            int len = lengths[s];
            if (len == 0)
                continue;
            uint32_t end = first[len] + step[len];
            if (len <= table_bits) {
                if (end > static_cast<uint32_t>(entries)) {
                    bad_ = true;
                    return;
                }
                for (uint32_t k = first[len]; k < end; k++)
                    table[k] = static_cast<uint16_t>(s);
            } else {
                uint32_t k = first[len];
                uint16_t *slot = &table[k >> shift];
                for (int r = len - table_bits; r > 0; r--) {
                    if (*slot == 0) {
                        zero_[next] = one_[next] = 0;
                        *slot = static_cast<uint16_t>(next++);
                    }
                    slot = (k & probe) ? &one_[*slot] : &zero_[*slot];
                    k <<= 1;
                }
                *slot = static_cast<uint16_t>(s);
            }
            first[len] = end;
        }
    }

    void read_aux(int count, int width, int zero_run_after)
    {
        int n = static_cast<int>(take(width));
        if (n == 0) {
            // A code of one symbol: whatever the window holds, the table yields v, and its zero
            // length consumes no bits.
            uint32_t v = take(width);
            if (v >= static_cast<uint32_t>(count))
                bad_ = true;
            std::memset(aux_lengths_, 0, sizeof aux_lengths_);
            for (uint16_t &t : aux_table_)
                t = static_cast<uint16_t>(v);
            return;
        }
        n = n > 19 ? 19 : n;
        int i = 0;
        while (i < n) {
            // Three bits give 0 to 6 directly. After 111, further 1 bits add one apiece until a 0:
            // 111110 is 7 + 2 = 9 and takes 9 - 3 = 6 bits.
            int c = window_ >> 13;
            if (c == 7)
                for (uint32_t mask = 1u << 12; mask != 0 && (window_ & mask); mask >>= 1)
                    c++;
            advance(c < 7 ? 3 : c - 3);
            aux_lengths_[i++] = static_cast<uint8_t>(c);
            // Two bits after the third length skip up to three zero lengths. Passing -1 turns this
            // off, as i is never negative.
            if (i == zero_run_after)
                for (uint32_t z = take(2); z > 0 && i < 19; z--)
                    aux_lengths_[i++] = 0;
        }
        while (i < count)
            aux_lengths_[i++] = 0;
        build(count, aux_lengths_, 8, aux_table_, 256);
    }

    void read_symbol_lengths()
    {
        int n = static_cast<int>(take(9));
        if (n == 0) {
            uint32_t v = take(9);
            if (v >= 510)
                bad_ = true;
            std::memset(symbol_lengths_, 0, sizeof symbol_lengths_);
            for (uint16_t &t : symbol_table_)
                t = static_cast<uint16_t>(v);
            return;
        }
        if (n > 510) {
            bad_ = true;
            return;
        }
        int i = 0;
        while (i < n && !bad_) {
            int c = aux_table_[window_ >> 8];
            for (uint32_t mask = 1u << 7; c >= 19; mask >>= 1)
                c = (window_ & mask) ? one_[c] : zero_[c];
            advance(aux_lengths_[c]);
            // Codes 0, 1 and 2 are runs of 1, 3 to 18 and 20 to 531 zero lengths; from 3 up the
            // code is the length plus 2. The code's own bits are dropped first so that take()
            // reads the run's extra bits.
            int zeros = c == 0   ? 1
                        : c == 1 ? static_cast<int>(take(4)) + 3
                        : c == 2 ? static_cast<int>(take(9)) + 20
                                 : 0;
            if (zeros == 0) {
                symbol_lengths_[i++] = static_cast<uint8_t>(c - 2);
                continue;
            }
            if (i + zeros > 510)
                bad_ = true;
            for (; zeros > 0 && i < 510; zeros--)
                symbol_lengths_[i++] = 0;
        }
        while (i < 510)
            symbol_lengths_[i++] = 0;
        build(510, symbol_lengths_, 12, symbol_table_, 4096);
    }

    int next_symbol()
    {
        if (block_left_ == 0) {
            block_left_ = take(16);
            // The order matters: the symbol lengths are decoded with the first aux table, which
            // the second read_aux() then replaces with the distance code.
            read_aux(19, 5, 3);
            read_symbol_lengths();
            read_aux(17, 5, -1);
        }
        block_left_--;
        int j = symbol_table_[window_ >> 4];
        for (uint32_t mask = 1u << 3; j >= 510; mask >>= 1)
            j = (window_ & mask) ? one_[j] : zero_[j];
        advance(symbol_lengths_[j]);
        return j;
    }

    uint32_t next_distance()
    {
        uint32_t j = aux_table_[window_ >> 8];
        for (uint32_t mask = 1u << 7; j >= 17; mask >>= 1)
            j = (window_ & mask) ? one_[j] : zero_[j];
        advance(aux_lengths_[j]);
        // j is the bit width of d: 0 gives 0, and 5 gives 16 plus four extra bits, so 16 to 31.
        if (j != 0)
            j = (1u << (j - 1)) + take(static_cast<int>(j) - 1);
        return j;
    }
};

} // namespace qavpack_test
