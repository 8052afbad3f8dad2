// loadsend: its command line, and its reports logged by the shipped
// loadhub over UDP on loopback.
#include "collector.h"

#include <files.h>
#include <process.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Compared byte for byte: it is all of standard error when the number of hosts is wrong, the text
// after the message for a bad option or value, and all of standard output for -h and --help. A
// change to the program's usage text has to be made here too.
const char USAGE[] = "usage: loadsend [-p PORT] [-i SECONDS] [-c COUNT] [-N NAME] HOST\n";

// Numbers are plain decimals in range, read alike in every build: no
// blank, sign, base prefix or exponent, and nothing clamped.
TEST(loadsend, command_line_errors)
{
    // The cases that end with status 0 really send a datagram. They aim it at this port, where the
    // test starts no collector: a UDP send does not need a listener to succeed.
    const std::string port = std::to_string(free_port());
    // Several values sit just past a limit or would pass if cut to fewer bits: 86400.5 is refused
    // where 86400 is taken, 2147483648 is one more than the largest count, and 4294974296 is 2^32
    // + 7000, which 32 bits would turn into port 7000.
    struct Case {
        std::vector<std::string> args;
        int status;
        // All of standard error, not a part of it. Where a name holds \x9b before "2J" the literal
        // is split in two, since a hex escape takes in each hex digit that follows and would
        // swallow the 2.
        std::string err;
    } cases[] = {
        {{}, 1, USAGE},
        {{"a", "b"}, 1, USAGE},
        {{"-x", "127.0.0.1"}, 1, std::string("loadsend: unknown option -x\n") + USAGE},
        {{"127.0.0.1", "-c"}, 1, std::string("loadsend: option -c needs a value\n") + USAGE},
        {{"-p", "0", "127.0.0.1"}, 1, std::string("loadsend: bad port \"0\"\n") + USAGE},
        {{"-p", "65536", "127.0.0.1"}, 1, std::string("loadsend: bad port \"65536\"\n") + USAGE},
        {{"-i", "-1", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"-1\"\n") + USAGE},
        {{"-i", "inf", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"inf\"\n") + USAGE},
        {{"-i", "1e300", "127.0.0.1"},
         1,
         std::string("loadsend: bad interval \"1e300\"\n") + USAGE},
        {{"-i", "nan", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"nan\"\n") + USAGE},
        {{"-i", "86400.5", "127.0.0.1"},
         1,
         std::string("loadsend: bad interval \"86400.5\"\n") + USAGE},
        {{"--bogus", "127.0.0.1"}, 1, std::string("loadsend: unknown option --bogus\n") + USAGE},
        {{"-c", "x", "127.0.0.1"}, 1, std::string("loadsend: bad count \"x\"\n") + USAGE},
        {{"-c", "99999999999999999999", "127.0.0.1"},
         1,
         std::string("loadsend: bad count \"99999999999999999999\"\n") + USAGE},
        {{"-c", "2147483648", "127.0.0.1"},
         1,
         std::string("loadsend: bad count \"2147483648\"\n") + USAGE},
        {{"-c", " 5", "127.0.0.1"}, 1, std::string("loadsend: bad count \" 5\"\n") + USAGE},
        {{"-c", "+5", "127.0.0.1"}, 1, std::string("loadsend: bad count \"+5\"\n") + USAGE},
        {{"-c", "5 ", "127.0.0.1"}, 1, std::string("loadsend: bad count \"5 \"\n") + USAGE},
        {{"-c", "0x10", "127.0.0.1"}, 1, std::string("loadsend: bad count \"0x10\"\n") + USAGE},
        {{"-c", "1.5", "127.0.0.1"}, 1, std::string("loadsend: bad count \"1.5\"\n") + USAGE},
        {{"-i", " 5", "127.0.0.1"}, 1, std::string("loadsend: bad interval \" 5\"\n") + USAGE},
        {{"-i", "0x10", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"0x10\"\n") + USAGE},
        {{"-i", "1e1", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"1e1\"\n") + USAGE},
        {{"-i", "+1", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"+1\"\n") + USAGE},
        {{"-i", ".5", "127.0.0.1"}, 1, std::string("loadsend: bad interval \".5\"\n") + USAGE},
        {{"-i", "5.", "127.0.0.1"}, 1, std::string("loadsend: bad interval \"5.\"\n") + USAGE},
        {{"-p", " 7000", "127.0.0.1"}, 1, std::string("loadsend: bad port \" 7000\"\n") + USAGE},
        {{"-p", "+7000", "127.0.0.1"}, 1, std::string("loadsend: bad port \"+7000\"\n") + USAGE},
        {{"-p", "7000x", "127.0.0.1"}, 1, std::string("loadsend: bad port \"7000x\"\n") + USAGE},
        {{"-p", "4294974296", "127.0.0.1"},
         1,
         std::string("loadsend: bad port \"4294974296\"\n") + USAGE},
        // The largest values, and a port with a leading zero, are taken
        // (the last -c counts).
        {{"-p", "0" + port, "-c", "2147483647", "-c", "1", "-i", "86400", "127.0.0.1"}, 0, ""},
        {{"-p", port, "-c", "1", "-i", "0.05", "127.0.0.1"}, 0, ""},
        {{"-N", "two words", "127.0.0.1"},
         1,
         std::string("loadsend: bad name \"two words\": one word of printable characters\n") +
             USAGE},
        // C1 controls, alone or in UTF-8, are refused as the collector
        // would drop the report; printable UTF-8 and Latin-1 letters pass.
        {{"-N",
          "a\x9b"
          "2J",
          "127.0.0.1"},
         1,
         std::string("loadsend: bad name \"a\x9b"
                     "2J\": one word of printable characters\n") +
             USAGE},
        {{"-N", "a\xc2\x85", "127.0.0.1"},
         1,
         std::string("loadsend: bad name \"a\xc2\x85\": one word of printable characters\n") +
             USAGE},
        {{"-p", port, "-c", "1", "-N", "caf\xc3\xa9-\xe2\x82\xac-\xe9", "127.0.0.1"}, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {tsup::bin("loadsend")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tsup::Result r = tsup::run(argv);
        EXPECT_EQ(r.status, c.status) << argv.size();
        EXPECT_EQ(r.err, c.err);
        // Holds for failures and successes alike: the usage after an error goes to standard error,
        // and a plain send prints nothing.
        EXPECT_EQ(r.out, "");
    }
}

// Help and version on standard output, status 0; output that cannot be
// written is a failure.
TEST(loadsend, help_and_version)
{
    // SYSKIT_VERSION has to be a string literal, as the compiler joins it to its neighbours here.
    const std::string version = "loadsend (syskit) " SYSKIT_VERSION "\n";
    struct Case {
        std::string arg;
        std::string out;
    } cases[] = {
        {"-h", USAGE},
        {"--help", USAGE},
        {"--version", version},
    };
    for (const Case &c : cases) {
        // Kept in a variable because the same command runs twice, first with its output captured
        // and then with an output that cannot be written.
        tsup::Command cmd;
        cmd.argv = {tsup::bin("loadsend"), c.arg};
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(r.out, c.out) << c.arg;
        EXPECT_EQ(r.err, "") << c.arg;
        tsup::expect_unwritable_stdout(cmd, 1, "loadsend: ");
    }
}

// The datagram as the manual page gives it: "name date time load
// checksum", the local date yyyy-mm-dd, the time hh:mm:ss, the load with
// two decimals, and the byte sum between the first and the last blank.
TEST(loadsend, datagram_format)
{
    int port;
    // Bound before loadsend starts, so that the datagram waits in the socket's buffer until it is
    // read below. The call also sets port.
    int sock = bound_socket(port);
    // Taken before the run and compared again after it: across midnight the datagram could carry
    // either date, so the test is then skipped.
    std::string d = today();
    tsup::Result r = tsup::run(
        {tsup::bin("loadsend"), "-p", std::to_string(port), "-c", "1", "-N", "box-1", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    char buf[512];
    // loadsend has exited by now and loopback delivery is immediate, so a datagram that was sent
    // is already queued. Without MSG_DONTWAIT a missing one would hang the test instead of failing
    // it.
    ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
    // Closed before the assertion, which returns from the test when it fails and would leave the
    // socket open.
    close(sock);
    ASSERT_GT(n, 0);
    std::string datagram(buf, n);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    const std::string prefix = "box-1 " + d + " ";
    ASSERT_EQ(datagram.compare(0, prefix.size(), prefix), 0) << datagram;
    // %n is not counted among the six conversions and is stored only if the scan gets that far.
    // From 0, a scan that stops early also fails the length check.
    int hh, mm, ss, used = 0;
    unsigned whole, hundredths;
    long sum;
    EXPECT_EQ(sscanf(datagram.c_str() + prefix.size(), "%2d:%2d:%2d %u.%2u %ld%n", &hh, &mm, &ss,
                     &whole, &hundredths, &sum, &used),
              6)
        << datagram;
    // Nothing may follow the checksum, not even a newline.
    EXPECT_EQ(prefix.size() + used, datagram.size()) << datagram;
    // sscanf would also take one-digit fields. In "10:00:00 " the first character that is neither
    // digit nor colon is at 8; "9:00:00 " would give 7.
    EXPECT_EQ(datagram.substr(prefix.size(), 9).find_first_not_of("0123456789:"), 8u) << datagram;
    size_t point = datagram.find('.', prefix.size());
    EXPECT_EQ(datagram.find(' ', point), point + 3) << datagram; // two decimals
    size_t last = datagram.rfind(' ');
    // Compared as text, so a sign or leading zeros in the checksum would fail, though %ld accepts
    // them.
    EXPECT_EQ(datagram.substr(last + 1), std::to_string(report_checksum(datagram.substr(0, last))))
        << datagram;
}

// The collector named by its address: a build chroot may have no
// /etc/hosts, and then no name for it.
TEST(loadsend, reports_reach_loadhub)
{
    tsup::TempDir dir;
    Daemon daemon;
    int port = free_port();
    // A fatal failure inside start returns only from start; the macro ends the test as well. The 3
    // must agree with -c below, because the daemon is expected to exit by itself after that many
    // reports.
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-d", "-n", "3"}));
    std::string d = today();
    tsup::Result r = tsup::run({tsup::bin("loadsend"), "-p", std::to_string(port), "-c", "3", "-i",
                                "0.05", "-N", "box-1", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Waited for before the output is read, since the averages come last, after the third report.
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    // Banner (4 lines), three echoed reports, the final report.
    std::vector<std::string> lines;
    std::string out = daemon.out();
    // Keeps empty lines, which the fixed indexes below count on: "a\n\nb\n" gives "a", "" and "b".
    // Text after the last newline would be left out.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    // 4 + 3 + 3: the final report is a blank line, a heading and one line for the single machine.
    // Fatal, because the indexes below need all ten.
    ASSERT_EQ(lines.size(), 10u) << out;
    for (int i = 4; i < 7; ++i) {
        int hh, mm, ss, whole, hundredths, used = 0;
        std::string prefix = "box-1 " + d + " ";
        ASSERT_EQ(lines[i].compare(0, prefix.size(), prefix), 0) << lines[i];
        EXPECT_EQ(sscanf(lines[i].c_str() + prefix.size(), "%2d:%2d:%2d %d.%2d%n", &hh, &mm, &ss,
                         &whole, &hundredths, &used),
                  5)
            << lines[i];
        // The echoed line ends after the load, so the checksum of the datagram is not shown.
        EXPECT_EQ(prefix.size() + used, lines[i].size()) << lines[i];
    }
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "System load averages for " + d + ":");
    // Only the start is compared, 5 + 2 + 4 = 11 characters, as the figures depend on the load of
    // the machine running the test.
    EXPECT_EQ(lines[9].compare(0, 11, "box-1  min="), 0) << lines[9];
}

} // namespace
