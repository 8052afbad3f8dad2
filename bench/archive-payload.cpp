// Writes the archive benchmark's payload to standard output: SIZE bytes
// (default 64 MiB) of text and binary data in alternating pieces, the same
// bytes on every run (a fixed-seed generator, no outside files).
//
//   archive-payload [SIZE]
//
// Text: prose over a Zipf-distributed vocabulary in wrapped lines, and log
// lines with times, host names and numbers. Binary: fixed-size records with
// counters, random walks and names; and code-like byte strings drawn from a
// dictionary of fragments with random immediates.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{

// Builds the whole payload in memory and writes it in one call. main() first draws a vocabulary, a
// list of names and a set of byte fragments, then cycles through prose(), records(), log_lines()
// and code_like(), which append to the same string until it is long enough. All randomness comes
// from the one rng, so an added, dropped or reordered draw changes the bytes that follow. Each
// generator finishes its current item, so a piece may end a little past the length asked for.
constexpr size_t default_size = size_t{64} << 20;
constexpr size_t piece_size = 192 << 10;

std::mt19937 rng(20261215);

uint32_t below(uint32_t n)
{
    // n must not be 0.
    return static_cast<uint32_t>(rng() % n);
}

std::string random_word(int min_len, int max_len)
{
    static const char letters[] = "etaoinshrdlucmfwypvbgkjqxz";
    int len = min_len + static_cast<int>(below(static_cast<uint32_t>(max_len - min_len + 1)));
    std::string w;
    // The smaller of two draws leans to the front of the list: e comes up with chance 51/676, z
    // with 1/676.
    for (int i = 0; i < len; i++)
        w += letters[std::min<uint32_t>(below(26), below(26))]; // favours common letters
    return w;
}

// Picks index k with weight 1 / (k + 1) from running totals scaled to end at 1. For n = 3 the
// totals are about 0.545, 0.818 and 1, so a draw of 0.6 gives index 1.
struct zipf {
    std::vector<double> cumulative;
    explicit zipf(size_t n)
    {
        double sum = 0;
        for (size_t k = 1; k <= n; k++)
            cumulative.push_back(sum += 1.0 / static_cast<double>(k));
        for (double &c : cumulative)
            c /= sum;
    }
    size_t pick()
    {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) -
                                   cumulative.begin());
    }
};

void prose(std::string &out, size_t n, const std::vector<std::string> &vocab, zipf &z)
{
    size_t column = 0;
    size_t end = out.size() + n;
    while (out.size() < end) {
        int words = 5 + static_cast<int>(below(16));
        for (int i = 0; i < words; i++) {
            std::string w = vocab[std::min(z.pick(), vocab.size() - 1)];
            // Relies on words being non-empty and lowercase, which random_word(1, 11) ensures.
            if (i == 0)
                w[0] = static_cast<char>(w[0] - 'a' + 'A');
            if (i == words - 1)
                w += below(5) == 0 ? "?" : ".";
            else if (below(9) == 0)
                w += ",";
            // The 1 is for the space before the word. At column 65 a 6-letter word fills the line
            // to 72, while a 7-letter one wraps.
            if (column + w.size() + 1 > 72) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                column++;
            }
            out += w;
            column += w.size();
        }
        if (below(6) == 0) {
            out += "\n\n";
            column = 0;
        }
    }
}

void log_lines(std::string &out, size_t n, const std::vector<std::string> &vocab, zipf &z)
{
    // Static, so that time runs on from one log piece to the next instead of starting over.
    static uint32_t clock = 1700000000;
    static const char *levels[] = {"info", "info", "info", "warn", "debug", "error"};
    size_t end = out.size() + n;
    char line[256];
    while (out.size() < end) {
        clock += below(3);
        std::snprintf(line, sizeof line, "%u host%02u %s: %s %s id=%u took %u.%03us\n", clock,
                      below(24), levels[below(6)], vocab[z.pick() % vocab.size()].c_str(),
                      vocab[z.pick() % vocab.size()].c_str(), below(100000), below(4), below(1000));
        out += line;
    }
}

void put_le(std::string &out, uint64_t v, int bytes)
{
    // Low byte first whatever the host's byte order: the value 1 in two bytes is 01 00.
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void records(std::string &out, size_t n, const std::vector<std::string> &names)
{
    static uint32_t seq = 0, stamp = 1600000000;
    static int32_t walk = 0;
    size_t end = out.size() + n;
    // A record is 4 + 4 + 4 + 2 + 10 + 8 = 32 bytes.
    while (out.size() < end) {
        // A step from -8 to 8.
        walk += static_cast<int32_t>(below(17)) - 8;
        stamp += below(60);
        put_le(out, seq++, 4);
        put_le(out, stamp, 4);
        put_le(out, static_cast<uint32_t>(walk), 4);
        put_le(out, below(4) == 0 ? below(256) : 1, 2);
        std::string name = names[below(static_cast<uint32_t>(names.size()))];
        // Names have 3 to 10 letters, so this pads with NULs and never cuts; a 10-letter name has
        // no NUL after it.
        name.resize(10, '\0');
        out += name;
        // seq has already been incremented here. Negative values go out in two's complement, and
        // the wave repeats about every 628 records.
        put_le(out, static_cast<uint64_t>(std::lround(1000 * std::sin(seq / 100.0))), 8);
    }
}

void code_like(std::string &out, size_t n, const std::vector<std::string> &fragments, zipf &z)
{
    size_t end = out.size() + n;
    while (out.size() < end) {
        out += fragments[z.pick() % fragments.size()];
        // One fragment in three gets a 4-byte immediate. Three quarters of those are below 4096,
        // so their top two bytes are zero, as with small constants in real code.
        if (below(3) == 0)
            put_le(out, below(4) == 0 ? rng() : below(4096), 4);
    }
}

} // namespace

int main(int argc, char **argv)
{
    size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : default_size;
    std::vector<std::string> vocab, names, fragments;
    for (int i = 0; i < 6000; i++)
        vocab.push_back(random_word(1, 11));
    // Frequent words are short, as in prose.
    std::stable_sort(vocab.begin(), vocab.end(), [](const std::string &a, const std::string &b) {
        // Looks at length alone, which leaves many ties; the stable sort keeps those in drawn
        // order, so the result does not hang on a library's sorting method.
        return a.size() < b.size();
    });
    for (int i = 0; i < 60; i++)
        names.push_back(random_word(3, 10));
    for (int i = 0; i < 400; i++) {
        std::string f;
        // 2 to 12 bytes, about a third of them from the full range and the rest from 0x40 to 0x7F.
        for (uint32_t k = 2 + below(11); k > 0; k--)
            f += static_cast<char>(below(3) == 0 ? below(256) : 0x40 + below(64));
        fragments.push_back(f);
    }
    zipf words(vocab.size()), pieces(fragments.size());

    std::string out;
    out.reserve(size + piece_size);
    for (int k = 0; out.size() < size; k = (k + 1) % 4) {
        // From 96 KiB to just under 288 KiB, 192 KiB on average.
        size_t n = piece_size / 2 + below(piece_size);
        if (k == 0)
            prose(out, n, vocab, words);
        else if (k == 1)
            records(out, n, names);
        else if (k == 2)
            log_lines(out, n, vocab, words);
        else
            code_like(out, n, fragments, pieces);
    }
    // Cuts off what the last piece wrote beyond the requested size, even in the middle of a record
    // or line.
    out.resize(size);
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
