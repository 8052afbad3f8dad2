// The stub's archive search and header checks, on real self-extracting
// files: each damaged or borderline archive maps to its output and status.
#include "stub_run.h"

using namespace qavtest;

namespace
{

// An entry header around raw basic-header bytes, followed by its data.
std::string raw_entry(const std::string &basic, const Header &h = {})
{
    return wrap_header(basic, h);
}

std::string entry_with(Header h, const std::string &content = "x")
{
    if (h.name.empty())
        h.name = "f";
    return entry(h, content, content);
}

// An entry whose basic header is exactly size bytes long.
std::string entry_of_basic_size(size_t size)
{
    Header h;
    h.name = "f";
    std::string probe = basic_header(h, "x", "x");
    h.comment = std::string(size - probe.size(), 'c');
    return entry(h, "x", "x");
}

TEST(header, damaged_archives_stop_with_their_message)
{
    Header bad_crc;
    bad_crc.header_crc = 1;
    Header negative_packed;
    negative_packed.packed_size = 0x80000000u;
    Header negative_unpacked;
    negative_unpacked.unpacked_size = 0xFFFFFFFFu;
    std::string no_nul(30, '\0');
    no_nul[0] = 30;
    no_nul += "name";
    std::string start = main_header();

    struct Case {
        const char *what;
        std::string archive;
        std::string tail;
    } cases[] = {
        {"no archive at all", "", fatal("Can't read file!  Damaged file?")},
        {"main header is an end marker", end_marker() + std::string(4, '\0'),
         fatal("Bad archive header")},
        {"basic size above 2600", start + entry_of_basic_size(2601) + end_marker(),
         fatal("Bad archive header")},
        {"header CRC differs", start + entry_with(bad_crc) + end_marker(),
         fatal("Header data error!")},
        {"packed size negative", start + entry_with(negative_packed) + end_marker(),
         fatal("Bad archive header")},
        {"unpacked size negative", start + entry_with(negative_unpacked) + end_marker(),
         fatal("Bad archive header")},
        {"name not terminated", start + raw_entry(no_nul) + end_marker(),
         fatal("Bad archive header")},
        {"no header id", start + "junk" + end_marker(), fatal("Bad archive header")},
        {"archive cut short", start + stored("f", "x"),
         extracting("f", ".") + fatal("Can't read file!  Damaged file?")},
    };
    for (Runner runner : runners)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sfx run;
            run.runner = runner;
            auto r = run(c.archive);
            EXPECT_TRUE(ends_with(r.out, c.tail)) << r.out;
            EXPECT_EQ(r.status, run.status(2));
        }
}

TEST(header, borderline_headers_are_read)
{
    Header extended;
    extended.name = "f";
    extended.extended = le16(5) + "hello" + le32(0xDEADBEEF); // its CRC is never checked
    Header long_name;
    long_name.name = std::string(600, 'n');
    std::string long_comment = std::string(2500, 'c');

    struct Case {
        const char *what;
        std::string archive;
        std::vector<std::string> args;
        std::string out; // after head()
    } cases[] = {
        {"basic size 2600",
         archive({entry_of_basic_size(2600)}),
         {},
         extracting("f", ".") + extracted(1)},
        {"extended header skipped",
         archive({entry(extended, "xy", "xy")}),
         {},
         extracting("f", ".") + extracted(1)},
        {"name cut to 511",
         archive({entry(long_name, "", "")}),
         {"-t"},
         extracting(std::string(511, 'n')) + extracted(1)},
        {"comment cut to 2047",
         archive({}, long_comment),
         {"-t"},
         std::string(2047, 'c') + extracted(0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sfx run;
        auto r = run(c.archive, c.args);
        EXPECT_EQ(r.out, run.head() + c.out);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(header, archive_is_found_up_to_offset_4094303)
{
    std::string a = archive({stored("f", "x")});
    size_t stub = stub_bytes().size();
    struct Case {
        size_t offset;
        std::string tail;
        int status;
    } cases[] = {
        {4094303, extracting("f", ".") + extracted(1), 0},
        {4094304, fatal("Bad archive header"), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        Sfx run;
        make_sfx(run.sfx, a, c.offset - stub);
        auto r = run.again();
        EXPECT_TRUE(ends_with(r.out, c.tail)) << r.out;
        EXPECT_EQ(r.status, c.status);
    }
}

// The search stops at the first correct header in the file, so the built
// stub itself must hold none: not in its code or data, not in the ELF
// headers that its layout fills with offsets and sizes.
TEST(header, the_built_stub_holds_no_header_of_its_own)
{
    const std::string &stub = stub_bytes();
    for (size_t o = 0; o + 4 <= stub.size(); o++) {
        if (stub[o] != '\x60' || stub[o + 1] != '\xEA')
            continue;
        size_t size = uint8_t(stub[o + 2]) | size_t(uint8_t(stub[o + 3])) << 8;
        if (size > 2600 || o + 8 + size > stub.size())
            continue;
        EXPECT_NE(le32(crc32(stub.substr(o + 4, size))), stub.substr(o + 4 + size, 4))
            << "a header of basic size " << size << " at offset " << o;
    }
}

TEST(header, false_header_ids_before_the_archive_are_passed_over)
{
    // An id with an oversized basic size, then one with a wrong CRC.
    std::string junk = le16(0xEA60) + le16(2601) + le16(0xEA60) + le16(4) + "abcd" + le32(0);
    Sfx run;
    auto r = run(junk + archive({stored("f", "x")}));
    EXPECT_EQ(r.out, run.head() + extracting("f", ".") + extracted(1));
    EXPECT_EQ(r.status, 0);
}

} // namespace
