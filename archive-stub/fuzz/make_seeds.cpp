// Writes a seed corpus for the fuzz target: small archives that reach the
// stored and compressed paths, directories, comment options and the
// decoder's rarer code forms.
#include "archive_writer.h"

#include <cstdio>
#include <fstream>

using namespace qavtest;

namespace
{

// Every code in this block has the count-0 form, so each consists of one symbol that takes no
// bits; the entry's unpacked size alone decides how many times byte comes out.
std::string one_symbol_stream(uint32_t count, int byte)
{
    BitWriter w;
    // A count of 0 makes the block last to the end of the entry, since next_symbol decrements it
    // to 0xFFFFFFFF.
    w.put(count, 16);
    w.put(0, 5);
    w.put(0, 5);
    w.put(0, 9);
    w.put(byte, 9);
    w.put(0, 5);
    w.put(0, 5);
    return w.bytes();
}

// Nothing here decodes stream, so the caller must pass as content exactly what it expands to.
std::string compressed_entry(const std::string &name, const std::string &stream,
                             const std::string &content)
{
    Header h;
    h.name = name;
    h.method = 1;
    return entry(h, stream, content);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qavsfxjr_seeds DIRECTORY\n");
        return 2;
    }
    std::vector<Token> tokens = literals("abcabcabcabd, a seed for the fuzzer");
    // Distance value 2 reaches 3 bytes back, so the match overlaps its own output: "zer" repeats
    // 13 times, then "z" makes 40 bytes.
    tokens.push_back(match(40, 2));
    // The shortest match at the smallest distance, 1 byte back, which copy_match handles with
    // memset: "zzz".
    tokens.push_back(match(3, 0));
    struct Seed {
        const char *name;
        std::string bytes;
    } seeds[] = {
        {"stored", archive({stored("f", "hello"), stored("d/g", "world")}, "comment\n")},
        {"directories", archive({directory("d"), directory("a/b"), stored("a/b/f", "x")})},
        {"options", archive({stored("f", "x")}, "))-o -n sub/}\nrest\n")},
        {"test-only", archive({stored("f", "x")}, "))-t")},
        {"compressed", archive({compressed("c", tokens)})},
        {"blocks", archive({entry(
                       [] {
                           Header h;
                           h.name = "b";
                           h.method = 1;
                           return h;
                       }(),
                       compress(tokens, 7), expand(tokens))})},
        {"one-symbol", archive({compressed_entry("o", one_symbol_stream(0, 'o'), "oooooooo")})},
        {"junk-before", "\x60\xEA\x10\x00junk" + archive({stored("f", "x")})},
    };
    for (const Seed &s : seeds) {
        // The directory must already exist, as ofstream creates only the file; an existing seed of
        // that name is overwritten.
        std::ofstream out(std::string(argv[1]) + "/" + s.name + ".qav", std::ios::binary);
        out << s.bytes;
        if (!out)
            return 1;
    }
    return 0;
}
