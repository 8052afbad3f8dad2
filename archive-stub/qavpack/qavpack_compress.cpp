// LZ77 with hash chains and Huffman-coded blocks, in the stream layout the
// extractor decodes.
//
// Stream notes:
// - Bits go out most significant bit first, each field as an unsigned number.
// - A block is: 16 bits of symbol count; the code-length code (5-bit count,
//   then each length as 3 bits, or 7 plus a run of 1 bits closed by a 0 bit
//   when it is 7 or more, and a 2-bit run of zero lengths after the third);
//   the literal/length code (9-bit count, then its lengths coded with the
//   code-length code: 0 one zero, 1 a run of 3..18 zeros in 4 bits, 2 a run of
//   20..531 zeros in 9 bits, c >= 3 a length of c - 2); the distance code
//   (like the code-length code, without the zero run); then the symbols.
// - A code of fewer than two symbols is sent as a count of 0 and the symbol;
//   it then takes no bits at all in the symbol stream.
// - A match is a length symbol 253 + length followed by a distance value d:
//   symbol 0 for d = 0, otherwise symbol j = bit length of d and the j - 1 low
//   bits of d. d = 0 copies from the byte just before the current one.
//
// Matches are found through a hash that heads a chain of earlier positions.
// Levels 1-3 take each match greedily, 4-5 look one byte ahead before they
// commit (lazy matching), both over a 3-byte hash. Levels 6-9 collect the
// matches of every position of a 32 KiB segment, from a 4-byte hash chain and
// the nearest 3-byte match, and choose the cheapest literals and matches
// through it, pricing symbols by the code lengths of the block before: the
// coarse distance codes of this format reward a close match over a slightly
// longer distant one, which only a costed choice sees.
#include "qavpack_compress.h"

#include "qavpack_huffman.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace qavpack
{

namespace
{

constexpr int hash_bits_max = 16;
constexpr int hash_bits_min = 8;
constexpr int recent3_bits = 12;
constexpr int chain_mask = 32767; // chain slots; must exceed the window
static_assert(chain_mask + 1 > window_size);
constexpr int default_block_symbols = 16384;
constexpr int max_block_symbols = 65535; // the block count field has 16 bits
constexpr int far_for_three = 4096;      // a 3-byte match further back costs more than it saves
constexpr int length_symbol_base = QAV_FIRST_MATCH_SYMBOL - QAV_MIN_MATCH; // + length: its symbol

enum class parse_kind { greedy, lazy, costed };

struct level_params {
    parse_kind kind;
    int good;   // lazy: a match this long shortens the next search to a quarter
    int lazy;   // lazy: no look-ahead past a match this long; greedy: longest match fully hashed
    int nice;   // stop searching at a match this long
    int chain;  // chain links followed per search
    int skip;   // costed: positions inside a match this long are not searched
    int passes; // costed: parses per segment, each priced by the one before
    bool look_inside; // costed: inside a match of `skip` bytes look at the nearest 3-byte match
};

// clang-format off
constexpr level_params levels[level_best + 1] = {
    {parse_kind::greedy, 0, 0, 0, 0, 0, 0, false},
    {parse_kind::greedy, 4, 4, 8, 4, 0, 0, false},
    {parse_kind::greedy, 4, 5, 16, 8, 0, 0, false},
    {parse_kind::greedy, 4, 6, 32, 32, 0, 0, false},
    {parse_kind::lazy, 4, 4, 16, 16, 0, 0, false},
    {parse_kind::lazy, 8, 16, 32, 32, 0, 0, false},
    {parse_kind::costed, 0, 0, 256, 16, 24, 1, false},
    {parse_kind::costed, 0, 0, 64, 32, 64, 2, true},
    {parse_kind::costed, 0, 0, 128, 128, 128, 2, true},
    {parse_kind::costed, 0, 0, 256, 256, 256, 3, true},
};
// clang-format on

// The costed parse works on segments of this many bytes, one block each.
constexpr int segment_size = 32768;
static_assert(segment_size <= max_block_symbols);

struct bit_writer {
    std::vector<uint8_t> &out;
    uint64_t acc = 0;
    int bits = 0;

    // Appends the n low bits of v (n <= 32), most significant first.
    void put(uint32_t v, int n)
    {
        acc = (acc << n) | v;
        bits += n;
        if (bits >= 32) {
            bits -= 32;
            uint32_t w = static_cast<uint32_t>(acc >> bits);
            uint8_t b[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                            static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
            out.insert(out.end(), b, b + 4);
        }
    }

    uint64_t bit_length() const
    {
        return out.size() * uint64_t{8} + static_cast<uint64_t>(bits);
    }

    // Flushes the last bits, padded with zero bits to a whole byte.
    void finish()
    {
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
        if (bits > 0)
            out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
        bits = 0;
    }
};

int distance_symbol(uint32_t d)
{
    return d == 0 ? 0 : std::bit_width(d);
}

// Counts the bits a block would take instead of writing them, so that a
// block's cost is measured by the very code that writes it.
struct bit_counter {
    uint64_t bits = 0;
    void put(uint32_t, int n)
    {
        bits += static_cast<uint64_t>(n);
    }
};

// Sends one code length of an auxiliary code: 3 bits below 7, otherwise
// 7 followed by (length - 7) one bits and a closing zero bit.
template <class writer> void put_aux_length(writer &bw, int len)
{
    if (len < 7) {
        bw.put(static_cast<uint32_t>(len), 3);
        return;
    }
    bw.put(7, 3);
    bw.put(((1u << (len - 7)) - 1) << 1, len - 6);
}

int last_used(const huffman_code &code)
{
    int n = code.count;
    while (n > 0 && code.lengths[n - 1] == 0)
        n--;
    return n;
}

// Sends the code-length code (zero_run_after 3) or the distance code (-1).
template <class writer> void put_aux_code(writer &bw, const huffman_code &code, int zero_run_after)
{
    if (code.used < 2) {
        bw.put(0, 5);
        bw.put(static_cast<uint32_t>(code.single), 5);
        return;
    }
    int n = last_used(code);
    bw.put(static_cast<uint32_t>(n), 5);
    for (int i = 0; i < n;) {
        put_aux_length(bw, code.lengths[i]);
        i++;
        if (i == zero_run_after) {
            int z = 0;
            while (z < 3 && i + z < n && code.lengths[i + z] == 0)
                z++;
            bw.put(static_cast<uint32_t>(z), 2);
            i += z;
        }
    }
}

// One code-length symbol with its extra bits.
struct length_token {
    uint8_t symbol;
    uint8_t extra_bits;
    uint16_t extra;
};

// Turns the literal/length code lengths into code-length symbols: runs of
// zero lengths become run symbols, every other length its own symbol.
int length_tokens(const huffman_code &code, int n, length_token *tokens)
{
    int t = 0;
    for (int i = 0; i < n;) {
        if (code.lengths[i] != 0) {
            tokens[t++] = {static_cast<uint8_t>(code.lengths[i] + 2), 0, 0};
            i++;
            continue;
        }
        int z = 0;
        while (i + z < n && code.lengths[i + z] == 0)
            z++;
        i += z;
        while (z > 0) {
            if (z >= 20) {
                int run = std::min(z, 531);
                tokens[t++] = {2, 9, static_cast<uint16_t>(run - 20)};
                z -= run;
            } else if (z == 19) {
                tokens[t++] = {1, 4, 18 - 3};
                z -= 18;
            } else if (z >= 3) {
                tokens[t++] = {1, 4, static_cast<uint16_t>(z - 3)};
                z = 0;
            } else {
                tokens[t++] = {0, 0, 0};
                z--;
            }
        }
    }
    return t;
}

// The codes of a block with these frequencies, and the block's header:
// its symbol count and its three codes.
struct block_codes {
    huffman_code lit, dist, lengths;
    length_token tokens[literal_length_symbols];
    int n = 0; // literal/length lengths sent
    int t = 0; // tokens they take
};

// A match the costed parse may take, or a step of the path it took.
struct candidate {
    uint16_t len;
    uint16_t dist;
};

// The compressor's tables, kept by each thread from one call to the next:
// allocating and clearing them anew for every file cost more than packing a
// small one. A compressor sets whatever it reads before reading it, so what
// a call gives never depends on the calls before.
struct workspace {
    std::vector<int32_t> head, chain, recent3;
    std::vector<uint16_t> symbols, distances;
    std::vector<candidate> candidates, path;
    std::vector<uint32_t> first_candidate, path_cost, steps;
};

struct compressor {
    const uint8_t *data;
    int size;
    int begin = 0; // first position coded; those before it are history
    level_params params;
    int block_limit;
    int hash_bits;
    std::vector<int32_t> &head;
    std::vector<int32_t> &chain;      // every slot is written before it is read
    std::vector<int32_t> &recent3;    // costed: last position of each 3-byte hash
    int recent = -1;                  // costed: what recent3 held for the position entered last
    std::vector<uint16_t> &symbols;   // literal/length symbols of the open block
    std::vector<uint16_t> &distances; // distance values of its matches, in order
    uint32_t lit_freq[literal_length_symbols]; // of every symbol not yet written
    uint32_t dist_freq[distance_symbols];
    // Costed parse: the block held open, the first held_symbols symbols.
    uint32_t held_lit[literal_length_symbols];
    uint32_t held_dist[distance_symbols];
    size_t held_symbols = 0, held_matches = 0;
    std::unique_ptr<block_codes> scratch_codes = std::make_unique<block_codes>();
    // Costed parse: the candidates of a segment's positions, where each
    // position's begin (and one past the last), the cheapest cost to reach
    // each position with the step that reaches it (length | distance << 16),
    // and the path read back from them.
    std::vector<candidate> &candidates;
    std::vector<uint32_t> &first_candidate;
    std::vector<uint32_t> &path_cost;
    std::vector<uint32_t> &steps;
    std::vector<candidate> &path;
    bit_writer bw;

    compressor(const uint8_t *d, int n, int level, int limit, std::vector<uint8_t> &out,
               workspace &w)
        : data(d), size(n), params(levels[level]), block_limit(limit), hash_bits(hash_bits_for(n)),
          head(w.head), chain(w.chain), recent3(w.recent3), symbols(w.symbols),
          distances(w.distances), candidates(w.candidates), first_candidate(w.first_candidate),
          path_cost(w.path_cost), steps(w.steps), path(w.path), bw{out}
    {
        head.assign(size_t{1} << hash_bits, -1);
        chain.resize(static_cast<size_t>(std::min(chain_mask + 1, std::max(n, 1))));
        if (params.kind == parse_kind::costed)
            recent3.assign(size_t{1} << recent3_bits, -1);
        symbols.clear();
        distances.clear();
        symbols.reserve(static_cast<size_t>(std::min(block_limit, size + 1)));
        distances.reserve(static_cast<size_t>(std::min(block_limit, size + 1)));
        clear_freqs();
    }

    void clear_freqs()
    {
        std::memset(lit_freq, 0, sizeof lit_freq);
        std::memset(dist_freq, 0, sizeof dist_freq);
        std::memset(held_lit, 0, sizeof held_lit);
        std::memset(held_dist, 0, sizeof held_dist);
        held_symbols = held_matches = 0;
    }

    // A small file gets small tables: filling them would cost more than
    // packing it. The tables depend on the size alone, so the output does
    // too.
    static int hash_bits_for(int n)
    {
        return std::clamp(static_cast<int>(std::bit_width(static_cast<unsigned>(n))), hash_bits_min,
                          hash_bits_max);
    }

    // A hash of `bytes` (3 or 4) bytes at p, `bits` wide.
    static uint32_t hash(const uint8_t *p, int bytes, int bits)
    {
        uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
        if (bytes == 4)
            v |= uint32_t{p[3]} << 24;
        return (v * 0x9E3779B1u) >> (32 - bits);
    }

    // The costed parse chains positions by their first 4 bytes, which keeps
    // the chains free of the many 3-byte matches that are too far back to
    // pay, and remembers the last position of each 3-byte hash apart: the
    // nearest 3-byte match, the only kind worth its cost. Enters position i
    // (3 bytes ahead) and returns the previous position with the same 4-byte
    // hash, or -1; `recent` is left at the previous one with its 3-byte hash.
    int insert_costed(int i)
    {
        uint32_t h3 = hash(data + i, 3, recent3_bits);
        recent = recent3[h3];
        recent3[h3] = i;
        if (i + 4 > size)
            return -1;
        uint32_t h = hash(data + i, 4, hash_bits);
        int cand = head[h];
        head[h] = i;
        chain[static_cast<size_t>(i & chain_mask)] = cand;
        return cand;
    }

    // Enters position i (which has 3 bytes ahead) and returns the previous
    // position with the same hash, or -1.
    int insert(int i)
    {
        uint32_t h = hash(data + i, 3, hash_bits);
        int cand = head[h];
        head[h] = i;
        chain[static_cast<size_t>(i & chain_mask)] = cand;
        return cand;
    }

    static int common_length(const uint8_t *a, const uint8_t *b, int max)
    {
        int n = 0;
        while (n + 8 <= max) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) {
                if constexpr (std::endian::native == std::endian::little)
                    return n + std::countr_zero(x ^ y) / 8;
                else
                    return n + std::countl_zero(x ^ y) / 8;
            }
            n += 8;
        }
        while (n < max && a[n] == b[n])
            n++;
        return n;
    }

    // Longest match at i longer than `best`, searched from cand along the
    // chain; returns its length (0: none longer) and sets dist.
    int longest_match(int i, int cand, int best, int links, int &dist)
    {
        int max = std::min(match_max, size - i);
        if (best >= max)
            return 0;
        int lowest = std::max(0, i - window_size);
        const uint8_t *s = data + i;
        int found = 0;
        while (cand >= lowest && links-- > 0) {
            const uint8_t *m = data + cand;
            if (m[best] == s[best] && m[0] == s[0] && m[1] == s[1]) {
                int len = common_length(s, m, max);
                if (len > best) {
                    best = found = len;
                    dist = i - cand;
                    if (len >= params.nice || len == max)
                        break;
                }
            }
            cand = chain[static_cast<size_t>(cand & chain_mask)];
        }
        if (found == match_min && dist > far_for_three)
            found = 0;
        return found;
    }

    void put_literal(int c)
    {
        symbols.push_back(static_cast<uint16_t>(c));
        lit_freq[c]++;
        if (static_cast<int>(symbols.size()) == block_limit)
            flush_block();
    }

    void put_match(int len, int dist)
    {
        int sym = length_symbol_base + len;
        uint32_t d = static_cast<uint32_t>(dist - 1);
        symbols.push_back(static_cast<uint16_t>(sym));
        distances.push_back(static_cast<uint16_t>(d));
        lit_freq[sym]++;
        dist_freq[distance_symbol(d)]++;
        if (static_cast<int>(symbols.size()) == block_limit)
            flush_block();
    }

    void enter_range(int from, int to)
    {
        int end = std::min(to, size - match_min + 1);
        for (int p = from; p < end; p++) {
            if (params.kind == parse_kind::costed)
                insert_costed(p);
            else
                insert(p);
        }
    }

    // Enters the history that matches may reach.
    void enter_history()
    {
        enter_range(std::max(0, begin - window_size), begin);
    }

    void parse_greedy()
    {
        for (int i = begin; i < size;) {
            int len = 0, dist = 0;
            if (i + match_min <= size)
                len = longest_match(i, insert(i), match_min - 1, params.chain, dist);
            if (len < match_min) {
                put_literal(data[i]);
                i++;
                continue;
            }
            put_match(len, dist);
            if (len <= params.lazy)
                enter_range(i + 1, i + len);
            i += len;
        }
    }

    void parse_lazy()
    {
        int prev_len = 0, prev_dist = 0;
        bool pending = false; // the byte before i is not yet coded
        for (int i = begin; i < size;) {
            int len = 0, dist = 0;
            if (i + match_min <= size) {
                int cand = insert(i);
                if (prev_len < params.lazy) {
                    int links = prev_len >= params.good ? params.chain >> 2 : params.chain;
                    len = longest_match(i, cand, std::max(prev_len, match_min - 1), links, dist);
                }
            }
            if (pending && prev_len >= match_min && len <= prev_len) {
                put_match(prev_len, prev_dist);
                int end = i - 1 + prev_len;
                enter_range(i + 1, end);
                i = end;
                pending = false;
                prev_len = 0;
                continue;
            }
            if (pending)
                put_literal(data[i - 1]);
            prev_len = len;
            prev_dist = dist;
            pending = true;
            i++;
        }
        if (pending)
            put_literal(data[size - 1]);
    }

    // --- Costed parse -------------------------------------------------------
    // Every position of a segment gets its candidate matches (each longer
    // than the one before, as the chain yields them); then the cheapest way
    // through the segment is found by pricing literals and matches with the
    // code lengths of the block before, and that path is coded.

    uint16_t lit_cost[literal_length_symbols];
    uint16_t dist_cost[distance_symbols]; // extra bits included

    void initial_costs()
    {
        for (int c = 0; c < QAV_FIRST_MATCH_SYMBOL; c++)
            lit_cost[c] = 8;
        for (int len = match_min; len <= match_max; len++)
            lit_cost[length_symbol_base + len] =
                static_cast<uint16_t>(5 + std::bit_width(static_cast<unsigned>(len)));
        for (int j = 0; j < distance_symbols; j++)
            dist_cost[j] = static_cast<uint16_t>(4 + (j > 1 ? j - 1 : 0));
    }

    // Code lengths as costs; a symbol the code left out is priced above the
    // longest code, a one-symbol code's symbol at one bit.
    static void code_costs(const huffman_code &code, uint16_t *cost, int unused_default)
    {
        int longest = 0;
        for (int s = 0; s < code.count; s++)
            longest = std::max<int>(longest, code.lengths[s]);
        int unused = code.used < 2 ? unused_default : longest + 1;
        for (int s = 0; s < code.count; s++)
            cost[s] = static_cast<uint16_t>(code.lengths[s] != 0 ? code.lengths[s] : unused);
        if (code.used == 1)
            cost[code.single] = 1;
    }

    void set_costs(const huffman_code &lit, const huffman_code &dist)
    {
        code_costs(lit, lit_cost, 12);
        code_costs(dist, dist_cost, 5);
        for (int j = 2; j < distance_symbols; j++)
            dist_cost[j] = static_cast<uint16_t>(dist_cost[j] + j - 1);
    }

    // Records at i every match longer than the one found before it: first
    // the nearest 3-byte match, when it is near enough to pay and is not at
    // distance `known` (a match the caller has already), then those `links`
    // steps along the chain from cand yields.
    void collect_matches(int i, int cand, int links, int known)
    {
        int max = std::min(match_max, size - i);
        int best = match_min - 1;
        const uint8_t *s = data + i;
        auto take = [&](int from) {
            int len = common_length(s, data + from, max);
            if (len <= best)
                return false;
            best = len;
            candidates.push_back({static_cast<uint16_t>(len), static_cast<uint16_t>(i - from)});
            return len >= params.nice || len == max;
        };
        if (recent >= 0 && i - recent <= far_for_three && i - recent != known && take(recent))
            return;
        int lowest = std::max(0, i - window_size);
        while (cand >= lowest && links-- > 0) {
            const uint8_t *m = data + cand;
            if (m[best] == s[best] && m[0] == s[0] && m[1] == s[1] && take(cand))
                return;
            cand = chain[static_cast<size_t>(cand & chain_mask)];
        }
    }

    // Candidates for the n positions from start. Inside a match of at least
    // `skip` bytes positions are only entered, not searched; at the higher
    // levels the nearest 3-byte match at another distance is looked at
    // there: enough for the parse to leave the long match where a near one
    // takes over, at a fraction of a full search.
    void find_candidates(int start, int n)
    {
        candidates.clear();
        int searched_from = start, inside = 0;
        for (int k = 0; k < n; k++) {
            int i = start + k;
            first_candidate[static_cast<size_t>(k)] = static_cast<uint32_t>(candidates.size());
            if (i + match_min > size)
                continue;
            int cand = insert_costed(i);
            if (i < searched_from) {
                if (params.look_inside)
                    collect_matches(i, cand, 0, inside);
                continue;
            }
            size_t before = candidates.size();
            collect_matches(i, cand, params.chain, 0);
            if (candidates.size() > before && candidates.back().len >= params.skip) {
                searched_from = i + candidates.back().len;
                inside = candidates.back().dist;
            }
        }
        first_candidate[static_cast<size_t>(n)] = static_cast<uint32_t>(candidates.size());
    }

    // Offers the matches of `dist` with lengths from..to, after a path of
    // cost `base`, to the positions they reach: cost and step (length |
    // distance << 16) from position from on.
    static void offer_lengths(uint32_t *cost, uint32_t *step, const uint16_t *len_cost,
                              uint32_t base, uint32_t dist, int from, int to)
    {
        for (int l = from; l <= to; l++) {
            uint32_t t = base + len_cost[l];
            if (t < cost[l]) {
                cost[l] = t;
                step[l] = static_cast<uint32_t>(l) | dist << 16;
            }
        }
    }

    // Cheapest path through the n positions from start, left in `path`.
    void cheapest_path(int start, int n)
    {
        uint32_t *cost = path_cost.data();
        uint32_t *step = steps.data();
        std::fill(cost, cost + n + 1, UINT32_MAX);
        cost[0] = 0;
        const uint16_t *len_cost = lit_cost + length_symbol_base;
        for (int k = 0; k < n; k++) {
            uint32_t base = cost[k];
            uint32_t lit = base + lit_cost[data[start + k]];
            if (lit < cost[k + 1]) {
                cost[k + 1] = lit;
                step[k + 1] = 1;
            }
            int from = match_min;
            for (uint32_t c = first_candidate[static_cast<size_t>(k)];
                 c < first_candidate[static_cast<size_t>(k) + 1]; c++) {
                int len = std::min<int>(candidates[c].len, n - k);
                uint32_t dist = candidates[c].dist;
                uint32_t with_dist = base + dist_cost[distance_symbol(dist - 1)];
                offer_lengths(cost + k, step + k, len_cost, with_dist, dist, from, len);
                from = std::max(from, len + 1);
            }
        }
        path.clear();
        for (int k = n; k > 0;) {
            candidate taken{static_cast<uint16_t>(step[k]), static_cast<uint16_t>(step[k] >> 16)};
            path.push_back(taken);
            k -= taken.len;
        }
        std::reverse(path.begin(), path.end());
    }

    // Prices the first parse of a piece, which has no block before it, by
    // the codes a greedy walk through its candidates would get: the longest
    // match wherever there is one. Cheaper than a parse, and close enough.
    void price_by_greedy(int n)
    {
        path.clear();
        for (int k = 0; k < n;) {
            uint32_t c = first_candidate[static_cast<size_t>(k) + 1];
            candidate step{1, 0};
            if (c > first_candidate[static_cast<size_t>(k)])
                step = {static_cast<uint16_t>(std::min<int>(candidates[c - 1].len, n - k)),
                        candidates[c - 1].dist};
            if (step.len < match_min)
                step = {1, 0};
            path.push_back(step);
            k += step.len;
        }
    }

    // Prices the next parse by the codes the current path would get.
    void price_by_path(int start)
    {
        uint32_t lit_f[literal_length_symbols] = {}, dist_f[distance_symbols] = {};
        int i = start;
        for (const candidate &step : path) {
            if (step.len == 1) {
                lit_f[data[i]]++;
            } else {
                lit_f[length_symbol_base + step.len]++;
                dist_f[distance_symbol(static_cast<uint32_t>(step.dist - 1))]++;
            }
            i += step.len;
        }
        huffman_code lit, dist;
        huffman_build(lit, lit_f, literal_length_symbols, huffman_max_bits);
        huffman_build(dist, dist_f, distance_symbols, huffman_max_bits);
        set_costs(lit, dist);
    }

    void parse_costed()
    {
        initial_costs();
        // Sized for a whole segment once per thread: a segment writes what
        // it reads of them first.
        size_t most = static_cast<size_t>(segment_size) + 1;
        path_cost.resize(most);
        steps.resize(most);
        first_candidate.resize(most);
        for (int start = begin; start < size; start += segment_size) {
            int n = std::min(segment_size, size - start);
            find_candidates(start, n);
            // The first segment has no block before it to price it by.
            int passes = start == begin ? std::max(2, params.passes) : params.passes;
            for (int p = 1; p < passes; p++) {
                if (p == 1 && start == begin && params.passes == 1)
                    price_by_greedy(n);
                else
                    cheapest_path(start, n);
                price_by_path(start);
            }
            cheapest_path(start, n);
            int i = start;
            for (const candidate &step : path) {
                if (step.len == 1)
                    put_literal(data[i]);
                else
                    put_match(step.len, step.dist);
                i += step.len;
            }
            end_segment();
        }
    }

    static void build_codes(block_codes &b, const uint32_t *lit_f, const uint32_t *dist_f)
    {
        huffman_build(b.lit, lit_f, literal_length_symbols, huffman_max_bits);
        huffman_build(b.dist, dist_f, distance_symbols, huffman_max_bits);
        b.n = b.lit.used < 2 ? 0 : last_used(b.lit);
        b.t = length_tokens(b.lit, b.n, b.tokens);
        uint32_t token_freq[code_length_symbols] = {};
        for (int k = 0; k < b.t; k++)
            token_freq[b.tokens[k].symbol]++;
        huffman_build(b.lengths, token_freq, code_length_symbols, huffman_max_bits);
    }

    template <class writer> static void put_header(writer &w, const block_codes &b, uint32_t count)
    {
        w.put(count, 16);
        put_aux_code(w, b.lengths, 3);
        if (b.lit.used < 2) {
            w.put(0, 9);
            w.put(static_cast<uint32_t>(b.lit.single), 9);
        } else {
            w.put(static_cast<uint32_t>(b.n), 9);
            for (int k = 0; k < b.t; k++) {
                const length_token &tk = b.tokens[k];
                w.put(b.lengths.codes[tk.symbol], b.lengths.lengths[tk.symbol]);
                w.put(tk.extra, tk.extra_bits);
            }
        }
        put_aux_code(w, b.dist, -1);
    }

    // The bits of a block with these frequencies, but for the distances'
    // extra bits, which are the same however the symbols are cut into
    // blocks.
    static uint64_t block_bits(block_codes &b, const uint32_t *lit_f, const uint32_t *dist_f)
    {
        build_codes(b, lit_f, dist_f);
        bit_counter c;
        put_header(c, b, 0);
        for (int k = 0; k < literal_length_symbols; k++)
            c.bits += uint64_t{lit_f[k]} * b.lit.lengths[k];
        for (int k = 0; k < distance_symbols; k++)
            c.bits += uint64_t{dist_f[k]} * b.dist.lengths[k];
        return c.bits;
    }

    // Writes the first `count` symbols (with `matches` distances) as one
    // block of the given frequencies and drops them.
    void write_block(size_t count, size_t matches, const uint32_t *lit_f, const uint32_t *dist_f)
    {
        block_codes &b = *scratch_codes;
        build_codes(b, lit_f, dist_f);
        put_header(bw, b, static_cast<uint32_t>(count));
        put_symbols(b.lit, b.dist, count);
        symbols.erase(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(count));
        distances.erase(distances.begin(),
                        distances.begin() + static_cast<std::ptrdiff_t>(matches));
    }

    void flush_block()
    {
        if (symbols.empty())
            return;
        write_block(symbols.size(), distances.size(), lit_freq, dist_freq);
        set_costs(scratch_codes->lit, scratch_codes->dist);
        clear_freqs();
    }

    // Ends a segment of the costed parse. Its symbols join the block held
    // open before them when one block costs fewer bits than two, which is
    // so while the data's statistics stay alike; otherwise the held block
    // is written and the segment is held in its place. The next segment
    // is priced by this one's code either way.
    void end_segment()
    {
        uint32_t seg_lit[literal_length_symbols], seg_dist[distance_symbols];
        for (int k = 0; k < literal_length_symbols; k++)
            seg_lit[k] = lit_freq[k] - held_lit[k];
        for (int k = 0; k < distance_symbols; k++)
            seg_dist[k] = dist_freq[k] - held_dist[k];
        block_codes &b = *scratch_codes;
        uint64_t alone = block_bits(b, seg_lit, seg_dist);
        set_costs(b.lit, b.dist);
        if (held_symbols > 0) {
            bool fits = symbols.size() <= static_cast<size_t>(block_limit);
            uint64_t apart = alone + block_bits(b, held_lit, held_dist);
            if (!fits || block_bits(b, lit_freq, dist_freq) > apart) {
                write_block(held_symbols, held_matches, held_lit, held_dist);
                std::memcpy(lit_freq, seg_lit, sizeof lit_freq);
                std::memcpy(dist_freq, seg_dist, sizeof dist_freq);
            }
        }
        std::memcpy(held_lit, lit_freq, sizeof held_lit);
        std::memcpy(held_dist, dist_freq, sizeof held_dist);
        held_symbols = symbols.size();
        held_matches = distances.size();
    }

    void put_symbols(const huffman_code &lit, const huffman_code &dist, size_t count)
    {
        size_t m = 0;
        for (size_t k = 0; k < count; k++) {
            uint16_t sym = symbols[k];
            bw.put(lit.codes[sym], lit.lengths[sym]);
            if (sym < QAV_FIRST_MATCH_SYMBOL)
                continue;
            uint32_t d = distances[m++];
            int j = distance_symbol(d);
            bw.put(dist.codes[j], dist.lengths[j]);
            if (j > 1)
                bw.put(d - (1u << (j - 1)), j - 1);
        }
    }
};

} // namespace

coded_stream compress_piece(const uint8_t *data, size_t size, size_t history, int level,
                            int block_symbols)
{
    coded_stream coded;
    coded.bytes.reserve((size - history) / 2 + 1024);
    level = std::clamp(level, level_fastest, level_best);
    if (block_symbols <= 0 || block_symbols > max_block_symbols)
        block_symbols =
            levels[level].kind == parse_kind::costed ? max_block_symbols : default_block_symbols;
    thread_local workspace tables;
    auto c = std::make_unique<compressor>(data, static_cast<int>(size), level, block_symbols,
                                          coded.bytes, tables);
    c->begin = static_cast<int>(history);
    c->enter_history();
    if (c->params.kind == parse_kind::costed)
        c->parse_costed();
    else if (c->params.kind == parse_kind::lazy)
        c->parse_lazy();
    else
        c->parse_greedy();
    c->flush_block();
    coded.bits = c->bw.bit_length();
    c->bw.finish();
    return coded;
}

std::vector<uint8_t> compress(const uint8_t *data, size_t size, int level, int block_symbols)
{
    return compress_piece(data, size, 0, level, block_symbols).bytes;
}

} // namespace qavpack
