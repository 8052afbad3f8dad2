// The stub's decoder, fed hand-built compressed streams inside real
// self-extracting files: each stream maps to the bytes it must expand to or
// to the fatal stop it must end in.
#include "stub_run.h"

using namespace qavtest;

namespace
{

const int WINDOW = 26624;

// A compressed entry "f" whose stream and expanded content are given.
std::string entry_f(const std::string &stream, const std::string &content, int64_t unpacked = -1)
{
    Header h;
    h.name = "f";
    h.method = 1;
    h.unpacked_size = unpacked;
    return entry(h, stream, content);
}

// Block header fields shared by the hand-built streams.
void one_symbol_aux(BitWriter &w, int symbol)
{
    w.put(0, 5);      // count 0: a one-symbol code
    w.put(symbol, 5); // its symbol
}

std::string one_symbol_stream(uint32_t count, int byte)
{
    BitWriter w;
    w.put(count, 16);     // symbols in the block
    one_symbol_aux(w, 0); // code-length code
    w.put(0, 9);          // literal/length code: one symbol,
    w.put(byte, 9);       // the byte
    one_symbol_aux(w, 0); // distance code
    return w.bytes();
}

// Literal/length code of four 2-bit codes for "abcd", written with a
// code-length code whose zero run after its third entry is 1.
std::string zero_run_stream()
{
    BitWriter w;
    w.put(4, 16);  // four symbols
    w.put(5, 5);   // code-length code: five entries read
    w.put(0, 3);   // 0: no code
    w.put(0, 3);   // 1: no code
    w.put(1, 3);   // 2: length 1 (code 0)
    w.put(1, 2);   // zero run of 1: entry 3 has no code
    w.put(1, 3);   // 4: length 1 (code 1)
    w.put(101, 9); // literal/length code: 101 lengths
    w.put(0, 1);   // symbol 2: a run of 20 + 77 zeros ...
    w.put(77, 9);
    for (int k = 0; k < 4; k++)
        w.put(1, 1); // symbol 4: length 2, for 'a' to 'd'
    one_symbol_aux(w, 0);
    for (int k : {3, 2, 1, 0})
        w.put(k, 2); // "dcba"
    return w.bytes();
}

// A literal/length code with the given lengths for symbols 0.., written in
// the flat code-length code.
std::string lengths_stream(const std::vector<int> &lengths, int declared = -1)
{
    BitWriter w;
    w.put(1, 16);
    Code cl = flat_length_code();
    put_aux_code(w, cl, true);
    w.put(declared < 0 ? uint32_t(lengths.size()) : uint32_t(declared), 9);
    for (int len : lengths)
        cl.put(w, len == 0 ? 0 : len + 2);
    return w.bytes();
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char((i * 7 + i / 300) % 251);
    return s;
}

// Tokens with matches of many lengths and distances, overlapping or not.
std::vector<Token> mixed_tokens()
{
    std::vector<Token> t = literals(pattern(600));
    uint32_t x = 12345;
    size_t produced = 600;
    while (produced < 120000) {
        x = x * 1103515245 + 12345;
        int length = 3 + int((x >> 8) % 254);
        int distance = int((x >> 16) % std::min<size_t>(produced, 26000));
        if (x % 3 == 0)
            distance %= 8; // short distances overlap the bytes being written
        t.push_back(match(length, distance));
        t.push_back(lit(int(x >> 24)));
        produced += length + 1;
    }
    return t;
}

TEST(decoder, streams_expand_to_their_bytes)
{
    std::vector<Token> wrapping = literals(pattern(WINDOW - 6));
    wrapping.push_back(match(10, 4));  // destination crosses the window end
    wrapping.push_back(match(20, 10)); // source wraps from the end to the start
    std::vector<Token> mixed = mixed_tokens();
    BitWriter kept;
    put_flat_block_header(kept, 0); // count 0: these codes for the rest
    put_tokens(kept, literals("kept for the whole entry"));
    BitWriter empty_tail;
    put_flat_block_header(empty_tail, 0); // then no symbol bits at all

    struct Case {
        const char *what;
        std::string stream;
        std::string content;
        std::string marks;
    } cases[] = {
        {"one-symbol code takes no bits", one_symbol_stream(5, 'a'), "aaaaa", ""},
        {"block count 0 keeps the codes", one_symbol_stream(0, 'z'), std::string(70000, 'z'), ".."},
        {"count 0 with full codes", kept.bytes(), "kept for the whole entry", ""},
        {"zero bits after the data", empty_tail.bytes(), std::string(5, '\0'), ""},
        {"zero run in the code-length code", zero_run_stream(), "dcba", ""},
        {"distance 0 repeats the last byte", compress({lit('a'), match(10, 0)}),
         std::string(11, 'a'), ""},
        {"matches across the window end", compress(wrapping), expand(wrapping), "."},
        {"one full window", compress(literals(pattern(WINDOW)), 5000), pattern(WINDOW), "."},
        {"one window and a byte", compress(literals(pattern(WINDOW + 1))), pattern(WINDOW + 1),
         "."},
        {"mixed matches over several blocks", compress(mixed, 997), expand(mixed), "...."},
        {"empty entry", one_symbol_stream(5, 'a'), "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sfx run;
        auto r = run(archive({entry_f(c.stream, c.content)}));
        EXPECT_EQ(r.out, run.head() + extracting("f", c.marks) + extracted(1));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(tsup::same_bytes(tsup::read_file(run.at("f")), c.content));
    }
}

// The window is a ring that outlives the entry: a distance beyond its size
// wraps inside the current window, and the next entry starts from the ring
// as the last one left it, not from that entry's last bytes. The output goes
// out many windows at a time: entries of one window and of many, ending
// inside a window, leave the ring alike, with a mark for each full window.
TEST(decoder, the_window_is_a_ring_that_outlives_the_entry)
{
    for (int turns : {1, 13}) {
        const size_t last_turn = size_t(turns) * WINDOW;
        const std::string first = pattern(last_turn + 100);
        std::vector<Token> beyond = literals(pattern(last_turn + 1000));
        beyond.push_back(match(10, WINDOW + 500)); // 501 bytes back in this window
        std::string beyond_content = pattern(last_turn + 1000);
        beyond_content += beyond_content.substr(last_turn + 499, 10);
        struct Case {
            const char *what;
            std::vector<Token> tokens; // of the second entry "g"
            std::string content;
        } cases[] = {
            {"distance beyond the window", beyond, beyond_content},
            // The ring after "f": its bytes from its last turn on, then
            // those of the turn before.
            {"into the older part of the ring", {match(10, 50)}, first.substr(last_turn - 51, 10)},
            {"into the newer part of the ring",
             {match(10, WINDOW - 60)},
             first.substr(last_turn + 59, 10)},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(turns) + " turns");
            Header g;
            g.name = "g";
            g.method = 1;
            Sfx run;
            auto r = run(archive({entry_f(compress(literals(first)), first),
                                  entry(g, compress(c.tokens), c.content)}));
            std::string marks(c.content.size() / WINDOW, '.');
            EXPECT_EQ(r.out, run.head() + extracting("f", std::string(turns, '.')) +
                                 extracting("g", marks) + extracted(2));
            EXPECT_TRUE(tsup::same_bytes(tsup::read_file(run.at("g")), c.content));
        }
    }
}

// A stream found bad far into an entry stops with a mark for each window
// decoded before it, whether or not its bytes were written yet.
TEST(decoder, bad_data_late_in_an_entry_shows_the_windows_before_it)
{
    for (int turns : {2, 11, 13}) {
        SCOPED_TRACE(turns);
        std::vector<Token> tokens = literals(pattern(size_t(turns) * WINDOW + 100));
        tokens.push_back(match(3, WINDOW + 500)); // 501 back: before this turn
        Sfx run;
        int64_t size = int64_t(turns) * WINDOW + 103;
        auto r = run(archive({entry_f(compress(tokens), "abc", size)}));
        EXPECT_EQ(r.out,
                  run.head() + started("f") + std::string(turns, '.') + fatal("Bad file data"));
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(tsup::exists(run.at("f")));
    }
}

TEST(decoder, bad_streams_stop_and_leave_no_file)
{
    BitWriter long_aux;
    long_aux.put(1, 16);
    long_aux.put(1, 5);
    put_aux_length(long_aux, 17); // a code length above 16
    BitWriter bad_length_symbol;
    bad_length_symbol.put(1, 16);
    one_symbol_aux(bad_length_symbol, 19); // only symbols 0-18 exist
    BitWriter bad_distance_symbol;
    bad_distance_symbol.put(1, 16);
    one_symbol_aux(bad_distance_symbol, 0);
    bad_distance_symbol.put(0, 9);
    bad_distance_symbol.put('a', 9);
    one_symbol_aux(bad_distance_symbol, 17); // only symbols 0-16 exist
    BitWriter long_run;
    long_run.put(1, 16);
    put_aux_code(long_run, flat_length_code(), true);
    long_run.put(510, 9);
    flat_length_code().put(long_run, 2);
    long_run.put(511, 9); // a run of 531 zeros

    struct Case {
        const char *what;
        std::string stream;
    } cases[] = {
        {"under-full code", lengths_stream({1})},
        {"over-full code", lengths_stream({1, 1, 1})},
        {"code without symbols", lengths_stream({0})},
        {"code length above 16", long_aux.bytes()},
        {"511 code lengths", lengths_stream({1, 1}, 511)},
        {"zero run past the last symbol", long_run.bytes()},
        {"one-symbol code out of range", one_symbol_stream(1, 510)},
        {"code-length symbol out of range", bad_length_symbol.bytes()},
        {"distance symbol out of range", bad_distance_symbol.bytes()},
        {"match before the window start", compress({lit('a'), match(3, 30000)})},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sfx run;
            run.runner = runner;
            auto r = run(archive({entry_f(c.stream, "abc")}));
            EXPECT_EQ(r.out, run.head() + started("f") + fatal("Bad file data"));
            EXPECT_EQ(r.status, run.status(2));
            EXPECT_FALSE(tsup::exists(run.at("f")));
        }
}

TEST(decoder, partial_output_is_removed_on_a_late_stop)
{
    // A full window is written before the stream turns bad.
    std::vector<Token> t = literals(pattern(WINDOW + 10));
    t.push_back(match(3, 65535));
    Sfx run;
    auto r = run(archive({entry_f(compress(t), pattern(WINDOW + 13))}));
    EXPECT_EQ(r.out, run.head() + started("f") + "." + fatal("Bad file data"));
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(tsup::exists(run.at("f")));
}

TEST(decoder, wrong_bytes_are_a_data_error_and_stay)
{
    Sfx run;
    Header h;
    h.name = "f";
    h.method = 1;
    h.data_crc = 0;
    auto r = run(archive({entry(h, compress(literals("abc")), "abc")}));
    EXPECT_EQ(r.out, run.head() + extracting("f", "", " Data error!") + extracted(1) +
                         fatal("Found error(s)!"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tsup::read_file(run.at("f")), "abc");
}

} // namespace
