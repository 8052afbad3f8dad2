// The packer's coder in-process: streams decode back to their input under
// the extractor's rules, codes are complete and length-limited, CRC-32 is
// the standard one.
#include "qavpack_archive.h"
#include "qavpack_compress.h"
#include "qavpack_huffman.h"
#include "reference_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed, int alphabet = 256)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (uint8_t &c : b)
        c = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
    return b;
}

bytes text_like(size_t n, uint32_t seed)
{
    static const char *words[] = {"the ", "archive ", "window ", "of ",       "packed ", "bytes ",
                                  "and ", "a ",       "stub\n",  "extracts ", "every ",  "entry, "};
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 12];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// A block of random bytes repeated exactly one window apart, and once more
// one byte further: the longest and the first too-long distance.
bytes window_edges()
{
    bytes chunk = random_bytes(600, 7);
    bytes b = chunk;
    bytes filler = random_bytes(qavpack::window_size - chunk.size(), 8);
    b.insert(b.end(), filler.begin(), filler.end());
    b.insert(b.end(), chunk.begin(), chunk.end());
    b.push_back(1);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// Decodes packed as the extractor would and expects data back, every packed
// byte read, and no match farther back than the window. The window before
// the entry is filled once with 0x00 and once with 0xFF: a match reaching
// before the entry's start copies a different byte in one of the two.
void expect_decodes_to(const bytes &packed, const bytes &data)
{
    for (uint8_t fill : {0x00, 0xFF}) {
        SCOPED_TRACE("window filled with " + std::to_string(fill));
        auto window = std::make_unique<uint8_t[]>(reference::WINDOW);
        std::memset(window.get(), fill, reference::WINDOW);
        auto dec =
            std::make_unique<reference::Decoder>(packed.data(), static_cast<int64_t>(packed.size()),
                                                 static_cast<int32_t>(packed.size()), window.get());
        bytes out;
        dec->keep_output(&out);
        reference::Result r = dec->expand(static_cast<int32_t>(data.size()), 0);
        EXPECT_FALSE(r.bad);
        EXPECT_EQ(r.taken, static_cast<int64_t>(packed.size()));
        EXPECT_LE(r.farthest, static_cast<uint32_t>(qavpack::window_size));
        ASSERT_EQ(out.size(), data.size());
        ASSERT_TRUE(out == data);
    }
}

struct stream_case {
    const char *name;
    bytes data;
};

std::vector<stream_case> stream_cases()
{
    bytes all_bytes(256);
    for (int i = 0; i < 256; i++)
        all_bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    bytes mixed = text_like(150000, 3);
    bytes noise = random_bytes(50000, 4);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    return {
        {"one byte", bytes{'x'}},
        {"two symbols", bytes(1000, 'a')},
        {"zeros past a block", bytes(200000, 0)},
        {"all byte values", all_bytes},
        {"random", random_bytes(70000, 1)},
        {"four letters", random_bytes(70000, 2, 4)},
        {"text", text_like(120000, 5)},
        {"text then noise", mixed},
        {"window edges", window_edges()},
    };
}

TEST(qavpack_compress, streams_decode_to_their_input_at_every_level)
{
    for (const stream_case &c : stream_cases()) {
        for (int level = qavpack::level_fastest; level <= qavpack::level_best; level++) {
            SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
            bytes packed = qavpack::compress(c.data.data(), c.data.size(), level);
            ASSERT_NO_FATAL_FAILURE(expect_decodes_to(packed, c.data));
        }
    }
}

// Each thread keeps the compressor's tables from one call to the next: what
// a call gives must not depend on what the thread packed before, large or
// small, at any level. A fresh thread has fresh tables.
TEST(qavpack_compress, output_does_not_depend_on_earlier_calls)
{
    std::vector<stream_case> cases = stream_cases();
    for (int level : {1, 5, 6, 9}) {
        std::vector<bytes> fresh(cases.size());
        for (size_t i = 0; i < cases.size(); i++) {
            std::thread t([&] {
                fresh[i] = qavpack::compress(cases[i].data.data(), cases[i].data.size(), level);
            });
            t.join();
        }
        for (size_t k = 0; k < 2 * cases.size(); k++) {
            size_t i = (k * 5) % cases.size(); // large after small and small after large
            SCOPED_TRACE(std::string(cases[i].name) + " level " + std::to_string(level));
            EXPECT_TRUE(qavpack::compress(cases[i].data.data(), cases[i].data.size(), level) ==
                        fresh[i]);
        }
    }
}

TEST(qavpack_compress, small_blocks_keep_the_stream_whole)
{
    bytes data = text_like(40000, 9);
    for (int block : {1, 2, 3, 100, 65535}) {
        SCOPED_TRACE(block);
        bytes packed = qavpack::compress(data.data(), data.size(), 6, block);
        ASSERT_NO_FATAL_FAILURE(expect_decodes_to(packed, data));
    }
}

TEST(qavpack_compress, repetitive_data_shrinks_and_noise_does_not)
{
    bytes text = text_like(100000, 11);
    EXPECT_LT(qavpack::compress(text.data(), text.size(), 6).size(), text.size() / 3);
    bytes noise = random_bytes(100000, 12);
    EXPECT_GE(qavpack::compress(noise.data(), noise.size(), 6).size(), noise.size());
}

// The blocks a stream holds, read as the extractor reads them.
int blocks_of(const bytes &packed, size_t size)
{
    auto window = std::make_unique<uint8_t[]>(reference::WINDOW);
    auto dec =
        std::make_unique<reference::Decoder>(packed.data(), static_cast<int64_t>(packed.size()),
                                             static_cast<int32_t>(packed.size()), window.get());
    reference::Result r = dec->expand(static_cast<int32_t>(size), 0);
    EXPECT_FALSE(r.bad);
    return r.blocks;
}

// The default level parses 32 KiB segments; alike segments share one block
// and its code tables, unlike ones get blocks of their own.
TEST(qavpack_compress, alike_segments_share_a_block)
{
    bytes text = text_like(5 * 32768, 13);
    bytes packed = qavpack::compress(text.data(), text.size(), 6);
    EXPECT_EQ(blocks_of(packed, text.size()), 1);
    bytes mixed = text;
    bytes noise = random_bytes(2 * 32768, 14);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), text.begin(), text.end());
    packed = qavpack::compress(mixed.data(), mixed.size(), 6);
    int blocks = blocks_of(packed, mixed.size());
    EXPECT_GE(blocks, 3); // text, noise, text
    EXPECT_LT(blocks, 12);
}

// Kraft sum in units of 2^-16: a complete code sums to exactly 65536.
uint32_t kraft_sum(const qavpack::huffman_code &code)
{
    uint32_t sum = 0;
    for (int s = 0; s < code.count; s++)
        if (code.lengths[s] != 0)
            sum += 1u << (16 - code.lengths[s]);
    return sum;
}

TEST(qavpack_huffman, codes_are_complete_and_at_most_sixteen_bits)
{
    std::vector<uint32_t> fibonacci(40);
    fibonacci[0] = fibonacci[1] = 1;
    for (size_t i = 2; i < fibonacci.size(); i++)
        fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
    std::vector<uint32_t> flat(510, 7), pair = {0, 5, 0, 9};
    for (const auto &freqs : {fibonacci, flat, pair}) {
        qavpack::huffman_code code;
        qavpack::huffman_build(code, freqs.data(), static_cast<int>(freqs.size()), 16);
        int longest = 0;
        for (int s = 0; s < code.count; s++)
            longest = std::max<int>(longest, code.lengths[s]);
        EXPECT_LE(longest, 16);
        EXPECT_EQ(kraft_sum(code), 65536u);
    }
}

TEST(qavpack_huffman, fewer_than_two_symbols_make_a_one_symbol_code)
{
    struct row {
        std::vector<uint32_t> freqs;
        int single;
    } rows[] = {{{0, 0, 0}, 0}, {{0, 0, 4}, 2}};
    for (const row &r : rows) {
        qavpack::huffman_code code;
        qavpack::huffman_build(code, r.freqs.data(), 3, 16);
        EXPECT_LT(code.used, 2);
        EXPECT_EQ(code.single, r.single);
        EXPECT_EQ(kraft_sum(code), 0u);
    }
}

TEST(qavpack_archive, crc32_is_the_standard_one)
{
    const std::string check = "123456789";
    EXPECT_EQ(qavpack::crc32(reinterpret_cast<const uint8_t *>(check.data()), check.size()),
              0xCBF43926u);
    bytes data = random_bytes(1001, 13);
    uint32_t whole = qavpack::crc32(data.data(), data.size());
    uint32_t parts =
        qavpack::crc32_update(qavpack::crc32(data.data(), 13), data.data() + 13, data.size() - 13);
    EXPECT_EQ(whole, parts);
    // Pieces packed apart are joined by their CRCs and lengths alone.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{13}, size_t{500}, data.size()}) {
        SCOPED_TRACE(cut);
        uint32_t a = qavpack::crc32(data.data(), cut);
        uint32_t b = qavpack::crc32(data.data() + cut, data.size() - cut);
        EXPECT_EQ(qavpack::crc32_combine(a, b, data.size() - cut), whole);
    }
}

// The packer's threads compute CRCs at once, each of its own piece: no
// value may depend on what another thread computes meanwhile.
TEST(qavpack_archive, crc32_on_many_threads_at_once)
{
    std::vector<bytes> data;
    std::vector<uint32_t> alone;
    for (int t = 0; t < 4; t++) {
        data.push_back(random_bytes(64 << 10, 40 + t));
        alone.push_back(qavpack::crc32(data.back().data(), data.back().size()));
    }
    std::vector<int> wrong(data.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < data.size(); t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; round++)
                wrong[t] += qavpack::crc32(data[t].data(), data[t].size()) != alone[t];
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(data.size(), 0));
}

} // namespace
