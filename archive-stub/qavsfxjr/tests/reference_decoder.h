// A second decoder for the compressed stream, written as plainly as the
// format allows: a 16-bit window fed one byte at a time, tables with binary
// trees for the long codes, and a byte-by-byte match copy. The fuzz target
// runs it beside the stub's own decoder, which must give the same bytes, the
// same verdict and leave the archive at the same place; the packer's tests
// decode its streams with it and look at the output and the match distances.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace reference
{

const int WINDOW = 26624;
const int CHUNK = 8192;

struct Result {
    bool bad = false;      // the stream ends in "Bad file data"
    // Reported without the final inversion, so ~crc is what compares with a stored CRC-32, as in
    // extract_entry. After a bad stream it covers only the full windows emitted before the
    // failure.
    uint32_t crc = 0;      // CRC-32 register after feeding the output
    int64_t archive_end;   // archive offset after the entry's reads
    int64_t taken = 0;     // packed bytes read, the look-ahead included
    uint32_t farthest = 0; // the longest match distance, in bytes back
    int blocks = 0;        // block headers read
};

struct Bad {
};

// Decodes a single entry: no method resets the bit buffer, CRC or counters, so another entry needs
// a new object. The packed bytes are read through the caller's pointer, which must stay valid,
// while the window is copied.
class Decoder
{
  public:
    // packed: the entry's data as far as the archive holds it (available
    // bytes), of which packed_size are the entry's; window: the sliding
    // window as the entry finds it.
    Decoder(const uint8_t *packed, int64_t available, int32_t packed_size, const uint8_t *window)
        : packed_(packed), available_(available), packed_left_(packed_size)
    {
        memcpy(window_, window, WINDOW);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            crc_table_[i] = c;
        }
    }

    // Also appends the output bytes to out; without it only their CRC is kept.
    void keep_output(std::vector<uint8_t> *out)
    {
        output_ = out;
    }

    Result expand(int32_t unpacked_size, int64_t data_start)
    {
        Result result;
        try {
            run(unpacked_size);
        } catch (Bad) {
            result.bad = true;
        }
        result.crc = crc_;
        result.taken = taken_;
        result.farthest = farthest_;
        result.blocks = blocks_;
        // Packed data counts as read in whole chunks, cut at the entry's or archive's end. With
        // 10000 bytes taken, read is 16384: an entry of 12000 bytes ends at data_start + 12000, a
        // longer one at data_start + 16384 if the archive holds that much.
        int64_t read = (taken_ + CHUNK - 1) / CHUNK * CHUNK;
        result.archive_end =
            data_start + std::min<int64_t>(read, std::min<int64_t>(entry_size_, available_));
        return result;
    }

  private:
    uint8_t fetch()
    {
        if (packed_left_ == 0)
            return 0;
        if (taken_ >= available_) { // the archive ended: zero bits from here
            packed_left_ = 0;
            return 0;
        }
        packed_left_--;
        return packed_[taken_++];
    }

    // Drops n bits from the top of the 16-bit look-ahead and refills it from below. spare_count_
    // tells how many low bits of spare_byte_ have not yet entered window_bits_. With n = 0 nothing
    // changes.
    void advance(int n)
    {
        window_bits_ = uint16_t(uint32_t(window_bits_) << n);
        // The strict comparison puts off the next fetch until a bit of that byte is needed.
        // Fetching sooner would raise taken_ and could move archive_end.
        while (n > spare_count_) {
            n -= spare_count_;
            window_bits_ = uint16_t(window_bits_ | (uint32_t(spare_byte_) << n));
            spare_byte_ = fetch();
            spare_count_ = 8;
        }
        spare_count_ -= n;
        window_bits_ = uint16_t(window_bits_ | (spare_byte_ >> spare_count_));
    }

    uint32_t take(int n)
    {
        uint32_t v = n ? window_bits_ >> (16 - n) : 0;
        advance(n);
        return v;
    }

    // Assigns codes by length, then by symbol number, on a 16-bit scale. Lengths {1, 2, 2} with an
    // 8-bit table start at 0 and 32768, so symbol 0 fills entries 0 to 127, symbol 1 128 to 191
    // and symbol 2 192 to 255.
    void build(int count, const uint8_t *lengths, int table_bits, uint16_t *table,
               int table_entries)
    {
        uint32_t tally[17] = {}, first[18], step[17];
        for (int s = 0; s < count; s++) {
            if (lengths[s] > 16)
                throw Bad();
            tally[lengths[s]]++;
        }
        first[1] = 0;
        for (int len = 1; len <= 16; len++)
            first[len + 1] = first[len] + tally[len] * (1u << (16 - len));
        // The codes must fill the 16-bit space exactly; gaps, overlaps and a set of only zero
        // lengths are refused.
        if (first[17] != 65536)
            throw Bad();
        int shift = 16 - table_bits;
        for (int len = 1; len <= table_bits; len++) {
            first[len] >>= shift;
            step[len] = 1u << (table_bits - len);
        }
        for (int len = table_bits + 1; len <= 16; len++)
            step[len] = 1u << (16 - len);
        // The first entry used by codes longer than table_bits. Zero there marks a slot with no
        // node yet, so leftovers of an earlier block have to go. Without long codes the start is
        // 65536, which wraps to 0 and skips the loop.
        uint32_t i = uint16_t(first[table_bits + 1]) >> shift;
        if (i != 0)
            for (uint32_t k = i; k < uint32_t(table_entries); k++)
                table[k] = 0;
        int next_node = count;
        uint32_t probe = 1u << (15 - table_bits);
        for (int s = 0; s < count; s++) {
            int len = lengths[s];
            if (len == 0)
                continue;
            uint32_t end = first[len] + step[len];
            if (len <= table_bits) {
                if (end > uint32_t(table_entries))
                    throw Bad();
                for (uint32_t k = first[len]; k < end; k++)
                    table[k] = uint16_t(s);
            } else {
                uint32_t k = first[len];
                uint16_t *slot = &table[k >> shift];
                for (int d = 0; d < len - table_bits; d++) {
                    if (*slot == 0) {
                        if (next_node >= 1019)
                            __builtin_trap();
                        *slot = uint16_t(next_node);
                        branch_zero_[next_node] = branch_one_[next_node] = 0;
                        next_node++;
                    }
                    slot = (k & probe) ? &branch_one_[*slot] : &branch_zero_[*slot];
                    k <<= 1;
                }
                *slot = uint16_t(s);
            }
            first[len] = end;
        }
    }

    // Values from count up are tree nodes, and the bits below the table index steer the walk until
    // a symbol appears. In a table filled with one value that symbol's length is 0, so it takes no
    // bits.
    int lookup(const uint16_t *table, int table_bits, int count, const uint8_t *lengths)
    {
        int j = table[window_bits_ >> (16 - table_bits)];
        uint32_t bit = 1u << (15 - table_bits);
        while (j >= count) {
            if (bit == 0)
                __builtin_trap();
            j = (window_bits_ & bit) ? branch_one_[j] : branch_zero_[j];
            bit >>= 1;
        }
        advance(lengths[j]);
        return j;
    }

    void read_aux(int count, int width, int zero_run_after)
    {
        int n = int(take(width));
        if (n == 0) {
            uint32_t v = take(width);
            if (v >= uint32_t(count))
                throw Bad();
            memset(aux_lengths_, 0, count);
            for (auto &e : aux_table_)
                e = uint16_t(v);
            return;
        }
        // With count 17, lengths 17 and 18 may still be read: they use up bits, but build ignores
        // them.
        if (n > 19)
            n = 19;
        int i = 0;
        while (i < n) {
            // Lengths up to 6 take three bits; from 7 on, further 1 bits count upwards until a 0.
            // So 1110 is 7 in four bits and 11110 is 8 in five, hence c - 3.
            int c = window_bits_ >> 13;
            if (c == 7)
                for (uint32_t bit = 1u << 12; bit && (window_bits_ & bit); bit >>= 1)
                    c++;
            advance(c < 7 ? 3 : c - 3);
            aux_lengths_[i++] = uint8_t(c);
            // The two bits add up to three zeros after the given length. Passing -1 turns this
            // off, as i is at least 1 here.
            if (i == zero_run_after)
                for (uint32_t z = take(2); z > 0; z--)
                    aux_lengths_[i++] = 0;
        }
        while (i < count)
            aux_lengths_[i++] = 0;
        build(count, aux_lengths_, 8, aux_table_, 256);
    }

    void read_symbol_lengths()
    {
        int n = int(take(9));
        if (n == 0) {
            uint32_t v = take(9);
            if (v >= 510)
                throw Bad();
            memset(symbol_lengths_, 0, 510);
            for (auto &e : symbol_table_)
                e = uint16_t(v);
            return;
        }
        if (n > 510)
            throw Bad();
        int i = 0;
        while (i < n) {
            int c = lookup(aux_table_, 8, 19, aux_lengths_);
            if (c >= 3) {
                symbol_lengths_[i++] = uint8_t(c - 2);
                continue;
            }
            int run = c == 0 ? 1 : c == 1 ? int(take(4)) + 3 : int(take(9)) + 20;
            if (i + run > 510)
                throw Bad();
            while (run-- > 0)
                symbol_lengths_[i++] = 0;
        }
        while (i < 510)
            symbol_lengths_[i++] = 0;
        build(510, symbol_lengths_, 12, symbol_table_, 4096);
    }

    int next_symbol()
    {
        if (block_left_ == 0) {
            blocks_++;
            block_left_ = take(16);
            // The order matters because both read_aux calls fill the same tables. The first code
            // serves only read_symbol_lengths; the second replaces it with the distance code,
            // which stays until the next block.
            read_aux(19, 5, 3);
            read_symbol_lengths();
            read_aux(17, 5, -1);
        }
        block_left_--;
        return lookup(symbol_table_, 12, 510, symbol_lengths_);
    }

    // Symbol j is the bit length of the value, whose top 1 bit is implied: j = 5 means 16 plus
    // four bits, 16 to 31, which run turns into distances 17 to 32.
    uint32_t next_distance()
    {
        uint32_t j = uint32_t(lookup(aux_table_, 8, 17, aux_lengths_));
        if (j != 0)
            j = (1u << (j - 1)) + take(int(j) - 1);
        return j;
    }

    void emit(int n)
    {
        for (int k = 0; k < n; k++)
            crc_ = (crc_ >> 8) ^ crc_table_[(crc_ ^ window_[k]) & 0xFF];
        if (output_)
            output_->insert(output_->end(), window_, window_ + n);
    }

    void put(int &r, uint8_t byte)
    {
        window_[r++] = byte;
        if (r == WINDOW) {
            emit(WINDOW);
            r = 0;
        }
    }

    void run(int32_t unpacked_size)
    {
        entry_size_ = packed_left_;
        advance(16);
        int r = 0;
        int64_t left = unpacked_size;
        while (left > 0) {
            int c = next_symbol();
            if (c <= 255) {
                put(r, uint8_t(c));
                left--;
                continue;
            }
            int length = c - 253;
            // This may go below 0: a last match can run past unpacked_size, and its extra bytes
            // still reach the output and the CRC.
            left -= length;
            int back = int(next_distance()) + 1;
            farthest_ = std::max(farthest_, uint32_t(back));
            int i = r - back;
            if (i < 0)
                i += WINDOW;
            // Distances can reach 65536, more than the window holds, so one wrap may not be
            // enough.
            if (i < 0)
                throw Bad();
            // Source and target may overlap: with back = 1 and length = 5 the last byte is
            // repeated five times, since each pass reads what the one before wrote.
            for (int k = 0; k < length; k++) {
                put(r, window_[i++]);
                if (i == WINDOW)
                    i = 0;
            }
        }
        if (r > 0)
            emit(r);
    }

    const uint8_t *packed_;
    int64_t available_;
    int32_t packed_left_;
    int64_t entry_size_ = 0;
    int64_t taken_ = 0;
    uint16_t window_bits_ = 0;
    uint8_t spare_byte_ = 0;
    int spare_count_ = 0;
    uint32_t block_left_ = 0;
    int blocks_ = 0;
    uint8_t symbol_lengths_[510] = {};
    uint16_t symbol_table_[4096] = {};
    uint8_t aux_lengths_[19] = {};
    uint16_t aux_table_[256] = {};
    // Shared by the symbol and aux codes without a clash: nodes are numbered from count, so the
    // symbol code's start at 510 and the aux codes' at 17 or 19, where at most 18 are needed.
    uint16_t branch_zero_[1019] = {};
    uint16_t branch_one_[1019] = {};
    uint8_t window_[WINDOW];
    uint32_t crc_ = 0xFFFFFFFF;
    uint32_t crc_table_[256];
    std::vector<uint8_t> *output_ = nullptr;
    uint32_t farthest_ = 0;
};

} // namespace reference
