// The shipped loadhub as a real process: command line, reports with -a,
// datagrams over UDP on loopback, the stops, and the daily rotation under a
// changed clock.
#include "collector.h"

#include <files.h>
#include <process.h>
#include <procstate.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{

// The usage text, with the program name as invoked.  -A is not in it.
std::string usage(const std::string &prog)
{
    return "\nUsage for " + prog + ":\n\n" + prog +
           "  [ -h | [-p <port_number>] [-l <log_file>]\n\t[-o <old_log_file>] [-a] [-d] [-n "
           "<number>] ]\n\nOptions:\n\t-h\thelp (print this information)\n\n\t-p\tspecify "
           "port number for receiving system load messages\n\t\t(defaults to \"6271\")\n\n\t-"
           "l\tspecify log file for storing system load messages\n\t\t(defaults to \"log\")\n\n"
           "\t-o\tspecify name for yesterday's log file\n\t\t(defaults to \"log.old\")\n\n\t-"
           "a\tcompute current load averages from log file then exit\n\t\t(not the default)\n\n"
           "(the other options are for debugging purposes)\n\n\t-d\tprint diagnostic message on "
           "each system load message received\n\t\t(turned off by default)\n\n\t-n\tnumber of "
           "system load messages to receive before quitting\n\t\t(otherwise, loops forever)\n\n";
}

std::string banner(const std::string &prog, const std::string &port, const std::string &log,
                   const std::string &old_log)
{
    return prog + " ... receiving system load information, writing log file\n\tport number \"" +
           port + "\"\n\tlog file \"" + log + "\"\n\told log file \"" + old_log + "\"\n";
}

// Replaces every "D" in a template by the date.
std::string dated(std::string text, const std::string &date)
{
    for (size_t at = text.find('D'); at != std::string::npos; at = text.find('D', at))
        text.replace(at, 1, date);
    return text;
}

tsup::Result run_in(const tsup::TempDir &dir, std::vector<std::string> args)
{
    tsup::Command cmd;
    cmd.argv = {tsup::bin("loadhub")};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = dir.path();
    cmd.timeout_seconds = 20;
    return tsup::run(cmd);
}

// Runs loadhub -d -n N in `dir`, sends it the N datagrams and waits for its
// clean end: what it printed after its banner.
std::string echo_after_banner(const tsup::TempDir &dir, const std::vector<std::string> &datagrams)
{
    Daemon daemon;
    int port = free_port();
    daemon.start(dir.path(), port, {"-d", "-n", std::to_string(datagrams.size())});
    send_datagrams(port, datagrams);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    EXPECT_EQ(daemon.err(), "");
    std::string out = daemon.out();
    std::string head = banner(tsup::bin("loadhub"), std::to_string(port), "log", "log.old");
    EXPECT_EQ(out.substr(0, head.size()), head);
    return out.substr(std::min(head.size(), out.size()));
}

TEST(loadhub_cli, errors_and_help)
{
    const std::string prog = tsup::bin("loadhub");
    const std::string long_name(600, 'o');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, usage(prog), ""},
        {{"-hx", "-x"}, 0, usage(prog), ""},
        {{"x"}, 1, usage(prog), "Error ... illegal use\n"},
        {{"-d", "x"}, 1, usage(prog), "Error ... illegal use\n"},
        {{"-n"}, 1, usage(prog), "Error ... illegal use\n"},
        {{"-A"}, 1, usage(prog), "Error ... illegal use\n"},
        {{"-x"}, 1, usage(prog), "Error ... unknown option\n"},
        {{"-"}, 1, usage(prog), "Error ... unknown option\n"},
        {{"-l", "a", "-o", "a"},
         1,
         usage(prog),
         "Error ... old log file must have different name than current log file\n"},
        {{"-llog.old"},
         1,
         usage(prog),
         "Error ... old log file must have different name than current log file\n"},
        {{"-o", "."}, 1, usage(prog), "Error ... old log file must not be a directory\n"},
        {{"-a", "-l", "missing"}, 1, "", "can't open file missing\n"},
        {{"-a", "-l", "."}, 1, "", "can't read file .: Is a directory\n"},
        {{"-n", "0", "-pjunk", "-l", "no/such/dir/log"},
         1,
         banner(prog, "junk", "no/such/dir/log", "log.old"),
         "can't open log file\n"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::Result r = run_in(dir, c.args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// The collector's own texts and statuses, each as the collector has always
// given them: the usage text, every command-line error, the banner, the
// report's format (with -a and at the stop after -n), the failures that
// end a run, and the termination message.  "P" in a text is the program as
// invoked, "D" today's date, "N" the port; a log given is written first.
// A change of any of these is a change of what scripts rely on.
TEST(loadhub_cli, texts_and_statuses)
{
    const std::string prog = tsup::bin("loadhub");
    const std::string example = "alpha D 10:00:00 1.00\nbeta D 10:00:30 0.50\n"
                                "alpha D 10:01:00 3.00\nalpha D 10:03:00 0.00\n";
    const std::string example_report = "\nSystem load averages for D:\n"
                                       "alpha  min=  0.00  max=  3.00  avg=  1.67\n"
                                       "beta   min=  0.50  max=  0.50  avg=  0.50\n";
    const std::string banner_text = "P ... receiving system load information, writing log "
                                    "file\n\tport number \"N\"\n\tlog file \"log\"\n\told log "
                                    "file \"log.old\"\n";
    struct Case {
        std::string name;
        std::vector<std::string> args; // "N": a free port; "TAKEN": a port in use
        std::string log;
        int status;
        std::string out, err;
    } cases[] = {
        {"-h", {"-h"}, "", 0, "U", ""},
        {"-h ignores the rest", {"-hx", "-q"}, "", 0, "U", ""},
        {"no option", {"x"}, "", 1, "U", "Error ... illegal use\n"},
        {"unknown option", {"-x"}, "", 1, "U", "Error ... unknown option\n"},
        {"no option letter", {"-"}, "", 1, "U", "Error ... unknown option\n"},
        {"same log names",
         {"-l", "a", "-o", "a"},
         "",
         1,
         "U",
         "Error ... old log file must have different name than current log file\n"},
        {"-a", {"-a"}, example, 0, example_report, ""},
        {"-a, no line of today",
         {"-a"},
         "alpha 2003-01-02 10:00:00 1.00\n",
         0,
         "\nSystem load averages for D:\n",
         ""},
        {"-a, no log", {"-a", "-l", "missing"}, "", 1, "", "can't open file missing\n"},
        {"stop after -n 0", {"-n", "0", "-p", "N"}, example, 0, banner_text + example_report, ""},
        {"log cannot be opened",
         {"-n", "0", "-p", "N", "-l", "no/such/dir/log"},
         "",
         1,
         "P ... receiving system load information, writing log file\n\tport number \"N\"\n\tlog "
         "file \"no/such/dir/log\"\n\told log file \"log.old\"\n",
         "can't open log file\n"},
        {"port in use",
         {"-n", "0", "-p", "TAKEN"},
         "",
         1,
         banner_text,
         "bind: Address already in use\n"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string d = today();
        int taken_port;
        int taken = bound_socket(taken_port);
        std::string port = std::to_string(free_port());
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "N" ? port : a == "TAKEN" ? std::to_string(taken_port) : a);
        if (!c.log.empty())
            tsup::write_file(dir / "log", dated(c.log, d));
        tsup::Result r = run_in(dir, args);
        close(taken);
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        auto expand = [&](std::string text) {
            if (text == "U")
                return usage(prog);
            std::string shown = c.args.back() == "TAKEN" ? std::to_string(taken_port) : port;
            for (auto [from, to] :
                 {std::pair<char, std::string>{'D', d}, {'P', prog}, {'N', shown}})
                for (size_t at = text.find(from); at != std::string::npos;
                     at = text.find(from, at + to.size()))
                    text.replace(at, 1, to);
            return text;
        };
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, expand(c.out)) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }

    // The termination message, with the signal's number, and status 0.
    tsup::TempDir dir;
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}));
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.out(), banner(prog, std::to_string(port), "log", "log.old") +
                                "system load collector received terminate signal 15, flushing "
                                "log file\n");
    EXPECT_EQ(daemon.err(), "");
}

TEST(loadhub_cli, refuses_command_texts_longer_than_their_buffers)
{
    tsup::TempDir dir;
    tsup::Result r = run_in(
        dir, {"-n", "0", "-pjunk", "-o",
              std::string(200, 'o') + "/" + std::string(200, 'o') + "/" + std::string(200, 'o')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "log file paths too long: the move and erase commands take at most 511 "
                     "characters\n");
}

TEST(loadhub_cli, bind_failure)
{
    int port;
    int s = bound_socket(port);
    tsup::TempDir dir;
    tsup::Result r = run_in(dir, {"-n", "0", "-p", std::to_string(port)});
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bind: Address already in use\n");
}

// Options as they end up in the banner: attached and separate values, the
// last of a repeated option, and a value option at the end taking its
// default.  A port text that is no number binds a port of the system's
// choice; -n 0 stops at once.
TEST(loadhub_cli, option_values)
{
    const std::string prog = tsup::bin("loadhub");
    struct Case {
        std::vector<std::string> args;
        std::string port, log, old_log;
    } cases[] = {
        {{"-n0", "-pjunk", "-lmylog", "-o", "myold"}, "junk", "mylog", "myold"},
        {{"-n", "0", "-p", "x1", "-p", "x2", "-l", "a", "-l", "b"}, "x2", "b", "log.old"},
        {{"-n", "0", "-pjunk", "-lmy", "-o", "-l"}, "junk", "my", "-l"},
        {{"-n", "0", "-pjunk", "-o", "other", "-o"}, "junk", "log", "log.old"},
        {{"-n", "0", "-pjunk", "-lmy", "-l"}, "junk", "log", "log.old"},
        {{"-n", "0", "-pjunk", "-p"}, "6271", "log", "log.old"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::Result r = run_in(dir, c.args);
        // The default port may be taken on this machine.
        if (r.status != 0 && c.port == "6271")
            EXPECT_EQ(r.err, "bind: Address already in use\n");
        else
            EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("\nSystem")), banner(prog, c.port, c.log, c.old_log));
        EXPECT_FALSE(tsup::exists(dir / c.log));
        EXPECT_FALSE(tsup::exists(dir / c.old_log));
    }
}

TEST(loadhub_report, averages_of_todays_lines)
{
    struct Case {
        std::string name, log, report;
    } cases[] = {
        {"example",
         "alpha D 10:00:00 1.00\nbeta D 10:00:30 0.50\nalpha D 10:01:00 3.00\n"
         "alpha D 10:03:00 0.00\n",
         "alpha  min=  0.00  max=  3.00  avg=  1.67\n"
         "beta   min=  0.50  max=  0.50  avg=  0.50\n"},
        {"other dates only", "alpha 2003-01-02 10:00:00 1.00\n", ""},
        {"empty file", "", ""},
        {"short lines and bad times skipped",
         "alpha D\nalpha D 10:00:00\nalpha D 10:00 5.00\nbeta D 10:00:00 2.00\n"
         "beta D 10:00:60 2.00 extra fields\nbeta D 10:00:00.5\n",
         "beta  min=  2.00  max=  2.00  avg=  2.00\n"},
        {"width from reported names only, first-seen order",
         "averyveryverylongname 2003-01-02 10:00:00 1.00\nzz D 12:30:15 1.25\n"
         "abc D 00:00:00 0.00\nzz D 12:30:15 0.75\nabc D 01:00:00 2.00\n",
         "zz   min=  0.75  max=  1.25  avg=  1.00\n"
         "abc  min=  0.00  max=  2.00  avg=  1.00\n"},
        {"lines out of time order", "m D 10:00:00 1.00\nm D 09:00:00 3.00\nm D 11:00:00 1.00\n",
         "m  min=  1.00  max=  3.00  avg=  2.00\n"},
        {"number forms as strtod reads them",
         "n D 10:00:00 1e1\nn D 10:00:10 0x1p1\nn D 9:59:80.0 -.5\nn D 10:00:20 "
         "12345678901234567890\n",
         "n  min= -0.50  max=12345678901234567168.00  avg=  3.38\n"},
        {"no load reads as zero and loads are not clipped", "m D 10:00:00 \nm D 10:00:10 123.456\n",
         "m  min=  0.00  max=123.46  avg= 61.73\n"},
        // A line is read 511 bytes at a time: past them its rest is a line
        // of its own.  (The dated first sample is 26 bytes long.)
        {"a line longer than 511 bytes is read in pieces",
         "a D 10:00:00 1.00" + std::string(511 - 26, ' ') + "b D 10:00:00 2.00\n",
         "a  min=  1.00  max=  1.00  avg=  1.00\n"
         "b  min=  2.00  max=  2.00  avg=  2.00\n"},
        {"the last line needs no line feed", "m D 10:00:00 1.00\nm D 10:00:10 3.00",
         "m  min=  1.00  max=  3.00  avg=  2.00\n"},
        {"date fields that only begin with the day, and times of other forms",
         "a Dx 10:00:00 1.00\na  D 10:00:00 1.00\nb D 10:00:00.5 2.00\nb D 9:00:00 4.00\n"
         "b D 10:00:00x 9.00\nb D 10:00:0",
         "b  min=  2.00  max=  9.00  avg=-25197.00\n"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string date = today();
        tsup::write_file(dir / "log", dated(c.log, date));
        tsup::Result r = run_in(dir, {"-ad", "-pjunk"}); // -ad is -a alone
        if (today() != date)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "\nSystem load averages for " + date + ":\n" + c.report) << c.name;
        EXPECT_FALSE(tsup::exists(dir / "log.old"));
    }
}

// A FIFO in the log's place is read without waiting for a writer: with
// none, it is an empty log.
TEST(loadhub_report, fifo_in_place_of_the_log_is_not_waited_for)
{
    tsup::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "log").c_str(), 0600), 0);
    std::string date = today();
    tsup::Result r = run_in(dir, {"-a"});
    if (today() != date)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nSystem load averages for " + date + ":\n");
}

// Every datagram sent gets its own pass; only the valid ones of today are
// logged (seen through -d), and after the last pass the log is reported
// and no log file is left.
TEST(loadhub_udp, logs_valid_datagrams_and_drops_the_rest)
{
    std::string d = today();
    std::string good = "node1 " + d + " 10:00:00 0.25";
    std::string nul_inside = "node1 " + d + " 10:00:00";
    nul_inside += '\0';
    nul_inside += "0.25";
    struct Case {
        std::string datagram;
        bool logged;
    } cases[] = {
        {with_checksum(good), true},
        {good + " " + std::to_string(report_checksum(good) + 1), false},
        {"node1", false},
        {"node1 1148", false},
        {"node1  0", false}, // two blanks, but no date word
        {with_checksum("node1 2003-01-02 10:00:00 0.25"), false},
        {with_checksum("node1 " + std::string(300, '9') + " 10:00:00 0.25"), false},
        {with_checksum("node1 " + std::string(127, '9') + " 10:00:00 0.25"), false},
        {with_checksum("node2 " + d + " 10:00:00\n0.25"), false},
        {with_checksum("node2 " + d + " 10:00:00\r0.25"), false},
        {with_checksum(nul_inside), false},
        {with_checksum("node3 " + d + " 10:00:30 0.75") + "\n", true},
        {with_checksum("node4 " + d + "\t10:01:00 1.00"), false},
        {with_checksum("node1 " + d + " 10:01:00 0.75 extra"), true},
    };
    std::vector<std::string> datagrams;
    std::string echoed;
    for (const Case &c : cases) {
        datagrams.push_back(c.datagram);
        if (c.logged)
            echoed += c.datagram.substr(0, c.datagram.find_last_of(' ')) + "\n";
    }
    tsup::TempDir dir;
    std::string out = echo_after_banner(dir, datagrams);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(out, echoed + "\nSystem load averages for " + d +
                       ":\n"
                       "node1  min=  0.25  max=  0.75  avg=  0.50\n"
                       "node3  min=  0.75  max=  0.75  avg=  0.75\n");
    EXPECT_FALSE(tsup::exists(dir / "log"));
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
}

// A control byte anywhere before the checksum (an escape sequence that
// would retitle or clear the terminal showing the echo or a report) gets
// the datagram refused, and counted as one of the -n passes; the clean
// reports between them are logged.
TEST(loadhub_udp, control_bytes_are_refused)
{
    std::string d = today();
    const std::string clean = "clean " + d + " 10:00:00 0.50";
    std::vector<std::string> bad = {"\x1b]0;owned\x07\x1b[2J " + d + " 10:00:00 0.50"};
    std::vector<int> bytes = {0x7f};
    for (int b = 0; b < 0x20; ++b)
        bytes.push_back(b);
    std::vector<std::string> controls;
    for (int b : bytes)
        controls.push_back(std::string(1, (char)b));
    // C1: a byte 0x80-0x9F alone (0x9B is CSI on an 8-bit terminal), also
    // after a lead byte it cannot continue, and U+0080-U+009F in UTF-8.
    for (int b = 0x80; b <= 0x9f; ++b) {
        controls.push_back(std::string(1, (char)b));
        controls.push_back(std::string("\xc2") + (char)b);
    }
    controls.insert(controls.end(), {"\xe0\x80\x80", "\xc0\x9b", "\xed\xa0\x80", "\xe2\x82",
                                     "\xf4\x90\x80\x80", "\xe9\x9b"});
    for (const std::string &c : controls) {
        bad.push_back("na" + c + "me " + d + " 10:00:00 0.50"); // name
        bad.push_back("name " + d + c + " 10:00:00 0.50");      // date
        bad.push_back("name " + d + " 10:00:00 0.5" + c + "0"); // load
    }
    std::vector<std::string> datagrams;
    std::string echoed;
    for (const std::string &text : bad) {
        datagrams.push_back(with_checksum(text));
        datagrams.push_back(with_checksum(clean));
        echoed += clean + "\n";
    }
    // Printable UTF-8, whose continuation bytes may lie in 0x80-0x9F, and
    // other bytes from 0xA0 up (Latin-1 letters) pass.
    for (const char *name : {"\xc2\xa0x", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                             "\xef\xbf\xbd", "caf\xe9", "\xff"}) {
        std::string line = std::string(name) + " " + d + " 10:00:00 0.50";
        datagrams.push_back(with_checksum(line));
        echoed += line + "\n";
    }
    tsup::TempDir dir;
    std::string out = echo_after_banner(dir, datagrams);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(out.substr(0, echoed.size()), echoed);
    EXPECT_NE(out.find("\nclean  min=  0.50  max=  0.50  avg=  0.50\n"), std::string::npos);
    EXPECT_NE(out.find("\n\xf0\x9f\x98\x80 "), std::string::npos);
}

TEST(loadhub_udp, count_zero_reports_and_erases_the_existing_log)
{
    tsup::TempDir dir;
    std::string d = today();
    tsup::write_file(dir / "log", "host " + d + " 01:00:00 2.50\n");
    tsup::write_file(dir / "old", "stale\n");
    int port = free_port();
    tsup::Result r = run_in(dir, {"-n", "0", "-p", std::to_string(port), "-o", "old"});
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner(tsup::bin("loadhub"), std::to_string(port), "log", "old") +
                         "\nSystem load averages for " + d +
                         ":\nhost  min=  2.50  max=  2.50  avg=  2.50\n");
    EXPECT_FALSE(tsup::exists(dir / "log"));
    EXPECT_FALSE(tsup::exists(dir / "old"));
}

TEST(loadhub_udp, paths_with_blanks_and_shell_characters)
{
    tsup::TempDir dir;
    std::string d = today();
    const std::string log = "my log;touch pwned", old = "-old $(touch pwned2) *";
    tsup::write_file(dir / "keep me", "kept\n");
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-n", "1", "-l", log, "-o", old}));
    send_datagrams(port, {with_checksum("h " + d + " 01:00:00 1.00")});
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_NE(daemon.out().find("\nSystem load averages for " + d +
                                ":\nh  min=  1.00  max=  1.00  avg=  1.00\n"),
              std::string::npos);
    EXPECT_EQ(daemon.err(), "");
    EXPECT_FALSE(tsup::exists(dir / log));
    EXPECT_FALSE(tsup::exists(dir / old));
    EXPECT_FALSE(tsup::exists(dir / "pwned"));
    EXPECT_FALSE(tsup::exists(dir / "pwned2"));
    EXPECT_TRUE(tsup::exists(dir / "keep me"));
}

// SIGTERM, and the other signals that would end the daemon by their
// default action, stop it with the termination message, status 0 and every
// line in the log.  One that was ignored at start (nohup, a background
// job) stays ignored.
TEST(loadhub_udp, stop_signals_write_out_the_log)
{
    struct Case {
        int sig;
        bool ignored_at_start;
    } cases[] = {
        {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGUSR1, false},
        {SIGUSR2, false}, {SIGHUP, true},  {SIGINT, true},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string d = today();
        std::vector<std::string> datagrams;
        std::string lines;
        for (int i = 0; i < 50; ++i) {
            std::string text = "m" + std::to_string(i) + " " + d + " 02:00:00 0.50";
            datagrams.push_back(with_checksum(text));
            lines += text + "\n";
        }
        Daemon daemon;
        daemon.before_exec = [c] {
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            if (c.ignored_at_start)
                signal(c.sig, SIG_IGN);
        };
        int port = free_port();
        ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}));
        send_datagrams(port, datagrams);
        daemon.wait_drained();
        kill(daemon.pid(), c.sig);
        int stopped_by = c.sig;
        if (c.ignored_at_start) {
            const std::string text = "after " + d + " 02:00:01 0.50";
            send_datagrams(port, {with_checksum(text)});
            lines += text + "\n";
            daemon.wait_drained();
            EXPECT_FALSE(daemon.ended()) << c.sig;
            kill(daemon.pid(), SIGTERM);
            stopped_by = SIGTERM;
        }
        EXPECT_EQ(daemon.wait_exit(), 0) << c.sig;
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(daemon.out(),
                  banner(tsup::bin("loadhub"), std::to_string(port), "log", "log.old") +
                      "system load collector received terminate signal " +
                      std::to_string(stopped_by) + ", flushing log file\n")
            << c.sig;
        EXPECT_EQ(tsup::read_file(dir / "log"), lines) << c.sig;
    }
}

// A SIGTERM in the middle of a stream of reports stops the daemon with
// whole lines in the log: each one of the reports, none cut.
TEST(loadhub_udp, terminate_signal_during_traffic_leaves_whole_lines)
{
    tsup::TempDir dir;
    std::string d = today();
    std::string text = "busy " + d + " 03:00:00 0.50";
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {}));
    Flood flood(port, with_checksum(text));
    EXPECT_TRUE(tsup::eventually([&] { return tsup::file_size(dir / "log") > 0; }));
    kill(daemon.pid(), SIGTERM);
    int status = daemon.wait_exit();
    flood.stop();
    EXPECT_EQ(status, 0);
    if (today() != d)
        GTEST_SKIP() << "the day changed during the test";
    std::string log = tsup::read_file(dir / "log");
    EXPECT_FALSE(log.empty());
    for (size_t at = 0, nl; at < log.size(); at = nl + 1) {
        nl = log.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "cut last line";
        ASSERT_EQ(log.substr(at, nl - at), text);
    }
}

// Rotation under a clock that libfaketime starts just before midnight and
// runs four times fast.  Reports of the old day are logged until the first
// report of the new day; a report of yet another day in between changes
// nothing.  The first new-day report moves the log to log.old and starts
// the old day's report in a child; log.old is erased in the first pass
// after the child has ended.  The child is held at its opening of log.old
// (report_hold) until the test has read what the move put there: once
// the report is printed, the daemon may already have erased it.
TEST(loadhub_udp, rotation_at_midnight_loses_nothing)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    tsup::TempDir dir;
    tsup::TempDir files;
    const std::string hold = files / "hold";
    tsup::write_file(hold, "");
    Daemon daemon;
    int port = free_port();
    ASSERT_NO_FATAL_FAILURE(daemon.start(dir.path(), port, {"-n", "7"},
                                         japan_clock_env("@2003-01-02 23:59:56 x4", hold)));
    send_datagrams(port, {with_checksum("a1 2003-01-02 23:59:57 1.00"),
                          with_checksum("a1 2003-01-02 23:59:59 3.00")});
    // Two real seconds: eight on the daemon's clock, past its midnight.  The
    // clock runs only in the daemon, so letting real time pass is the way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    send_datagrams(port, {with_checksum("bad 2003-01-01 00:00:01 9.00"),
                          with_checksum("late 2003-01-02 23:59:58 2.00"),
                          with_checksum("b1 2003-01-03 00:00:01 0.50")});
    daemon.wait_drained();

    ASSERT_TRUE(tsup::eventually([&] { return tsup::exists(hold + ".held"); }, 10))
        << "no report of the old day started";
    EXPECT_EQ(tsup::read_file(dir / "log.old"), "a1 2003-01-02 23:59:57 1.00\n"
                                                "a1 2003-01-02 23:59:59 3.00\n"
                                                "late 2003-01-02 23:59:58 2.00\n");
    EXPECT_TRUE(tsup::eventually([&] { return tsup::exists(dir / "log"); }, 10));
    unlink(hold.c_str());
    const std::string old_report = "\nSystem load averages for 2003-01-02:\n"
                                   "a1    min=  1.00  max=  3.00  avg=  2.00\n"
                                   "late  min=  2.00  max=  2.00  avg=  2.00\n";
    tsup::eventually([&] { return daemon.out().find(old_report) != std::string::npos; }, 10);
    EXPECT_EQ(daemon.out(),
              banner(tsup::bin("loadhub"), std::to_string(port), "log", "log.old") + old_report);

    // The child has printed its report and is ending; the next pass after
    // its end erases log.old.  (An ended child stays a zombie, state Z,
    // until the daemon collects it.)
    EXPECT_TRUE(tsup::eventually(
        [&] {
            for (pid_t child : tsup::children_of(daemon.pid())) {
                std::string stat =
                    tsup::read_file_or_empty("/proc/" + std::to_string(child) + "/stat");
                if (stat.find(") Z ") == std::string::npos)
                    return false;
            }
            return true;
        },
        20));
    send_datagrams(port, {with_checksum("b2 2003-01-03 00:00:05 0.25")});
    daemon.wait_drained();
    tsup::eventually([&] { return !tsup::exists(dir / "log.old"); }, 10);
    EXPECT_FALSE(tsup::exists(dir / "log.old"));

    send_datagrams(port, {with_checksum("b1 2003-01-03 00:00:09 1.50")});
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.err(), "");
    EXPECT_EQ(daemon.out(), banner(tsup::bin("loadhub"), std::to_string(port), "log", "log.old") +
                                old_report +
                                "\nSystem load averages for 2003-01-03:\n"
                                "b1  min=  0.50  max=  1.50  avg=  1.00\n"
                                "b2  min=  0.25  max=  0.25  avg=  0.25\n");
    EXPECT_FALSE(tsup::exists(dir / "log"));
    EXPECT_FALSE(tsup::exists(dir / "log.old"));
}

} // namespace
