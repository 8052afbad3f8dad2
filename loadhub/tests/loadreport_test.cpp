// loadreport: its command line, its text against loadhub -a on the same
// logs, and its CSV and JSON against its text.
#include "collector.h"

#include <files.h>
#include <process.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>

namespace
{

// Runs the built loadreport on small logs in temporary directories and compares its exit status
// and output with what is expected. The text form is held against loadhub -a on the same log, and
// the CSV and JSON forms against the text, whose figures text_figures turns into comparable
// strings. Logs must be written before each run, and are named relative to the working directory
// that the loadreport() helper sets. The comparison with loadhub needs today's date and is skipped
// if the day changes; the other tests use fixed dates.
const char USAGE[] = "usage: loadreport [-d DATE] [-f text|csv|json|svg] [-o FILE] [LOG...]\n";

// Replaces every "D" in a template by the date.
std::string dated(std::string text, const std::string &date)
{
    // The search goes on from the start of the inserted date, which ends only because a date holds
    // digits and hyphens and no D. Machine names in the templates must not hold a capital D
    // either, or they would change too.
    for (size_t at = text.find('D'); at != std::string::npos; at = text.find('D', at))
        text.replace(at, 1, date);
    return text;
}

// `input` becomes the standard input. As the directory is the working directory, a test can name a
// log as "log" and expect that same short name in an error message, whatever the temporary path
// is.
tsup::Result loadreport(const tsup::TempDir &dir, const std::vector<std::string> &args,
                        const std::string &input = "")
{
    tsup::Command cmd;
    cmd.argv = {tsup::bin("loadreport")};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = dir.path();
    cmd.input = input;
    return tsup::run(cmd);
}

// Each case has an empty directory, so "missing" cannot exist, and an empty standard input, which
// is read when no LOG is named. This shows each form without samples: CSV still prints its header,
// JSON without -d prints nothing, and JSON with -d prints an object with an empty machine list.
TEST(loadreport_cli, errors_help_and_version)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, USAGE, ""},
        {{"--help"}, 0, USAGE, ""},
        {{"--version"}, 0, "loadreport (syskit) " SYSKIT_VERSION "\n", ""},
        {{"-x"}, 1, "", std::string("loadreport: unknown option -x\n") + USAGE},
        {{"--bogus"}, 1, "", std::string("loadreport: unknown option --bogus\n") + USAGE},
        {{"-f"}, 1, "", std::string("loadreport: option -f needs a value\n") + USAGE},
        {{"-f", "pdf"},
         1,
         "",
         std::string("loadreport: bad format \"pdf\": text, csv, json or svg\n") + USAGE},
        {{"-d", "2003-1-2"},
         1,
         "",
         std::string("loadreport: bad date \"2003-1-2\": yyyy-mm-dd\n") + USAGE},
        {{"-d", "2003-01-02x"},
         1,
         "",
         std::string("loadreport: bad date \"2003-01-02x\": yyyy-mm-dd\n") + USAGE},
        {{"missing"}, 1, "", "loadreport: missing: No such file or directory\n"},
        {{"."}, 1, "", "loadreport: .: Is a directory\n"},
        {{"-o", "no/such/dir/out", "-"},
         1,
         "",
         "loadreport: no/such/dir/out: No such file or "
         "directory\n"},
        // A date that no line holds has a report without machines.
        {{"-d", "2003-01-02"}, 0, "\nSystem load averages for 2003-01-02:\n", ""},
        {{"-f", "csv"}, 0, "date,machine,samples,min,max,avg,first,last\n", ""},
        {{"-f", "json"}, 0, "", ""},
        {{"-f", "json", "-d", "2003-01-02"}, 0, "{\"date\":\"2003-01-02\",\"machines\":[]}\n", ""},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::Result r = loadreport(dir, c.args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
    // With -d the text report has a heading to write even without machines, so a failed write
    // cannot go unnoticed for want of output.
    for (const char *format : {"text", "csv", "svg"}) {
        tsup::Command cmd;
        cmd.argv = {tsup::bin("loadreport"), "-f", format, "-d", "2003-01-02"};
        tsup::expect_unwritable_stdout(cmd, 1, "loadreport: ");
    }
}

// Each form's exact output for a small log, as the manual page gives the
// forms: the text is loadhub's report, CSV a header and a line a machine,
// JSON one object a date.
TEST(loadreport_data, exact_output_of_each_form)
{
    const std::string log = "alpha 2003-01-02 10:00:00 1.00\nbeta 2003-01-02 10:00:30 0.50\n"
                            "alpha 2003-01-02 10:01:00 3.00\nalpha 2003-01-02 10:03:00 0.00\n"
                            "x,\"y 2003-01-03 00:00:01.5 2.00\n";
    struct Case {
        std::string format;
        std::string out;
    } cases[] = {
        {"text", "\nSystem load averages for 2003-01-02:\n"
                 "alpha  min=  0.00  max=  3.00  avg=  1.67\n"
                 "beta   min=  0.50  max=  0.50  avg=  0.50\n"
                 "\nSystem load averages for 2003-01-03:\n"
                 "x,\"y  min=  2.00  max=  2.00  avg=  2.00\n"},
        {"csv", "date,machine,samples,min,max,avg,first,last\n"
                "2003-01-02,alpha,3,0.00,3.00,1.67,10:00:00,10:03:00\n"
                "2003-01-02,beta,1,0.50,0.50,0.50,10:00:30,10:00:30\n"
                "2003-01-03,\"x,\"\"y\",1,2.00,2.00,2.00,00:00:01.500,00:00:01.500\n"},
        {"json", "{\"date\":\"2003-01-02\",\"machines\":[{\"machine\":\"alpha\",\"samples\":3,"
                 "\"min\":0.00,\"max\":3.00,\"avg\":1.67,\"first\":\"10:00:00\",\"last\":"
                 "\"10:03:00\"},{\"machine\":\"beta\",\"samples\":1,\"min\":0.50,\"max\":0.50,"
                 "\"avg\":0.50,\"first\":\"10:00:30\",\"last\":\"10:00:30\"}]}\n"
                 "{\"date\":\"2003-01-03\",\"machines\":[{\"machine\":\"x,\\\"y\",\"samples\":1,"
                 "\"min\":2.00,\"max\":2.00,\"avg\":2.00,\"first\":\"00:00:01.500\",\"last\":"
                 "\"00:00:01.500\"}]}\n"},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::write_file(dir / "log", log);
        tsup::Result r = loadreport(dir, {"-f", c.format, "log"});
        EXPECT_EQ(r.status, 0) << c.format;
        EXPECT_EQ(r.out, c.out) << c.format;
        EXPECT_EQ(r.err, "") << c.format;
    }
}

// A machine whose loads are inf then -inf has a NaN average (inf - inf,
// a NaN with its sign bit set): every form that prints numbers shows it as
// "nan", loadhub -a as well, so that the text stays loadhub's.
TEST(loadreport_data, nan_is_printed_without_a_sign)
{
    const std::string log = "k D 10:00:00 inf\nk D 10:00:10 -inf\n";
    const std::string text_line = "k  min=  -inf  max=   inf  avg=   nan\n";
    tsup::TempDir dir;
    std::string d = today();
    tsup::write_file(dir / "log", dated(log, d));
    struct Case {
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {{tsup::bin("loadhub"), "-a"}, "\nSystem load averages for D:\n" + text_line},
        {{tsup::bin("loadreport"), "log"}, "\nSystem load averages for D:\n" + text_line},
        {{tsup::bin("loadreport"), "-f", "csv", "log"},
         "date,machine,samples,min,max,avg,first,last\nD,k,2,-inf,inf,nan,10:00:00,10:00:10\n"},
    };
    for (const Case &c : cases) {
        tsup::Command cmd;
        cmd.argv = c.argv;
        cmd.cwd = dir.path();
        tsup::Result r = tsup::run(cmd);
        if (today() != d)
            GTEST_SKIP() << "the day changed during the test";
        EXPECT_EQ(r.status, 0) << c.argv.back();
        EXPECT_EQ(r.out, dated(c.out, d)) << c.argv.back();
    }
}

// Logs whose report loadhub -a prints for today ("D"): loadreport -d
// prints the same bytes, from the file and from standard input.
TEST(loadreport_text, equals_loadhub_on_the_same_log)
{
    const char *logs[] = {
        "alpha D 10:00:00 1.00\nbeta D 10:00:30 0.50\nalpha D 10:01:00 3.00\n"
        "alpha D 10:03:00 0.00\n",
        "",
        "alpha 2003-01-02 10:00:00 1.00\n",
        "alpha D\nalpha D 10:00:00\nalpha D 10:00 5.00\nbeta D 10:00:00 2.00\n"
        "beta D 10:00:60 2.00 extra fields\nbeta D 10:00:00.5\n",
        "averyveryverylongname 2003-01-02 10:00:00 1.00\nzz D 12:30:15 1.25\n"
        "abc D 00:00:00 0.00\nzz D 12:30:15 0.75\nabc D 01:00:00 2.00\n",
        "m D 10:00:00 1.00\nm D 09:00:00 3.00\nm D 11:00:00 1.00\n",
        "n D 10:00:00 1e1\nn D 10:00:10 0x1p1\nn D 9:59:80.0 -.5\nn D 10:00:20 nan\n",
        "same D 10:00:00 1.00\nsame D 10:00:00 2.00\n",
        "k D 10:00:00 inf\nk D 10:00:10 -inf\n",
        // Names with control bytes (no log of loadhub's own holds them) are
        // escaped alike, and the column is as wide as the names shown.
        "e\x1b[2Jx D 10:00:00 1.00\nc1\xc2\x9b D 10:00:00 1.00\nraw\x9b D 10:00:00 1.00\n"
        "caf\xc3\xa9 D 10:00:00 1.00\nlatin\xe9 D 10:00:00 2.00\n",
    };
    for (const char *log : logs) {
        tsup::TempDir dir;
        std::string date = today();
        tsup::write_file(dir / "log", dated(log, date));
        tsup::Command hub;
        hub.argv = {tsup::bin("loadhub"), "-a"};
        hub.cwd = dir.path();
        tsup::Result expected = tsup::run(hub);
        tsup::Result from_file = loadreport(dir, {"-d", date, "log"});
        tsup::Result from_stdin = loadreport(dir, {"-d", date}, dated(log, date));
        if (today() != date)
            GTEST_SKIP() << "the day changed during the test";
        ASSERT_EQ(expected.status, 0) << expected.err;
        EXPECT_EQ(from_file.status, 0) << from_file.err;
        EXPECT_EQ(from_file.out, expected.out) << log;
        EXPECT_EQ(from_stdin.out, expected.out) << log;
        EXPECT_EQ(from_file.err, "");
    }
}

// A log far larger than one read: the lines cut by a read's end are joined
// again, so every sample counts and no piece of a line passes for a
// machine of its own.  Names of one to three bytes put the cuts at every
// offset of a line.
TEST(loadreport_text, a_log_of_many_reads_loses_no_line)
{
    const char *names[] = {"a", "bb", "ccc"};
    const int per_machine = 40000;
    auto log_of = [&](const std::string &date) {
        std::string log;
        for (int i = 0; i < per_machine; ++i)
            for (const char *name : names) {
                char line[64];
                snprintf(line, sizeof line, "%s %s %02d:%02d:%02d %d.%02d\n", name, date.c_str(),
                         i / 3600, i / 60 % 60, i % 60, i % 7, i % 100);
                log += line;
            }
        return log;
    };
    tsup::TempDir dir;
    tsup::write_file(dir / "log", log_of("2003-01-02"));
    tsup::Result csv = loadreport(dir, {"-f", "csv", "log"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> rows = tsup::split_lines(csv.out);
    ASSERT_EQ(rows.size(), 4u) << csv.out.substr(0, 500);
    for (int m = 0; m < 3; ++m) {
        std::string head =
            std::string("2003-01-02,") + names[m] + "," + std::to_string(per_machine) + ",";
        EXPECT_EQ(rows[m + 1].substr(0, head.size()), head);
    }
    // loadhub -a reads the same lines of today the same way.
    std::string date = today();
    tsup::write_file(dir / "log", log_of(date));
    tsup::Command hub;
    hub.argv = {tsup::bin("loadhub"), "-a"};
    hub.cwd = dir.path();
    tsup::Result expected = tsup::run(hub);
    tsup::Result text = loadreport(dir, {"-d", date, "log"});
    if (today() != date)
        GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(expected.out, text.out);
    EXPECT_EQ(tsup::split_lines(expected.out).size(), 5u) << expected.out;
}

// Without -d, each date of the logs, oldest first, the logs read as one
// stream: a machine's day may go on in the next file.
TEST(loadreport_text, every_date_of_the_logs_oldest_first)
{
    tsup::TempDir dir;
    // The dates are out of order within this file and across the two, so the order of the reports
    // cannot come from the order of reading. The line dated 03-01-2003 must leave no trace in the
    // output.
    tsup::write_file(dir / "log.old.2003-01-03",
                     "a 2003-01-03 10:00:00 1.00\nbad 03-01-2003 10:00:00 1.00\n"
                     "b 2003-01-02 23:00:00 4.00\n");
    tsup::write_file(dir / "log", "a 2003-01-03 11:00:00 3.00\nb 2003-01-01 00:00:00 2.00\n");
    tsup::Result r = loadreport(dir, {"log.old.2003-01-03", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nSystem load averages for 2003-01-01:\nb  min=  2.00  max=  2.00  avg=  2.00\n"
              "\nSystem load averages for 2003-01-02:\nb  min=  4.00  max=  4.00  avg=  4.00\n"
              "\nSystem load averages for 2003-01-03:\na  min=  1.00  max=  3.00  avg=  2.00\n");
    // The output may replace a log: it is written after every log is read.
    r = loadreport(dir, {"-f", "csv", "-o", "log", "log.old.2003-01-03", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The sample of a at 11:00:00 stood only in "log", the file now replaced. Its presence in the
    // count of 2 and in the average (1 + 3) / 2 = 2.00 proves that it was read first.
    EXPECT_EQ(tsup::read_file(dir / "log"), "date,machine,samples,min,max,avg,first,last\n"
                                            "2003-01-01,b,1,2.00,2.00,2.00,00:00:00,00:00:00\n"
                                            "2003-01-02,b,1,4.00,4.00,4.00,23:00:00,23:00:00\n"
                                            "2003-01-03,a,2,1.00,3.00,2.00,10:00:00,11:00:00\n");
}

// The figures of a text report: name to "min max avg" as it prints them.
std::map<std::string, std::string> text_figures(const std::string &out)
{
    std::map<std::string, std::string> figures;
    for (const std::string &line : tsup::split_lines(out)) {
        size_t at = line.find("  min=");
        if (at == std::string::npos)
            continue;
        // Names are padded to a common width, so the blanks before the mark must go. With "abc",
        // four blanks and "min=", the mark is at 5, the last non-blank before it at 2, and the
        // name is the first 3 characters.
        std::string name = line.substr(0, line.find_last_not_of(' ', at) + 1);
        double min, max, avg;
        EXPECT_EQ(sscanf(line.c_str() + at, "  min=%lf  max=%lf  avg=%lf", &min, &max, &avg), 3);
        char buf[128];
        // Printing again with two decimals drops the padding and gives the spelling that the CSV
        // and JSON numbers must have, such as "2.00 4.00 3.00".
        snprintf(buf, sizeof buf, "%.2f %.2f %.2f", min, max, avg);
        figures[name] = buf;
    }
    return figures;
}

// A day of many machines with loads of every size: the numbers of the CSV
// and JSON forms are the text's.
TEST(loadreport_data, csv_and_json_carry_the_texts_numbers)
{
    std::string log;
    srand(3);
    for (int t = 0; t < 200; ++t)
        for (int m = 0; m < 40; ++m) {
            char line[128];
            // Samples of a host are 397 seconds apart: t = 10 and m = 5 give 3975 s, or 01:06:15.
            // The largest value, 199 * 397 + 39 = 79042 s, is 21:57:22, so the samples stay within
            // one day. Loads run from 0 to 1999.98, and hosts whose number divides by 3 have only
            // zeros.
            snprintf(line, sizeof line, "host%02d 2003-01-02 %02d:%02d:%02d %.2f\n", m,
                     (t * 397 + m) / 3600 % 24, (t * 397 + m) / 60 % 60, (t * 397 + m) % 60,
                     (rand() % 100000) / 100.0 * (m % 3));
            log += line;
        }
    tsup::TempDir dir;
    tsup::write_file(dir / "log", log);
    std::map<std::string, std::string> text =
        text_figures(loadreport(dir, {"-d", "2003-01-02", "log"}).out);
    ASSERT_EQ(text.size(), 40u);

    std::map<std::string, std::string> csv;
    std::vector<std::string> lines = tsup::split_lines(loadreport(dir, {"-f", "csv", "log"}).out);
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines[0], "date,machine,samples,min,max,avg,first,last");
    for (size_t i = 1; i < lines.size(); ++i) {
        // The figures stay strings, so that 1.5 in place of 1.50 would count as a difference. The
        // widths in the format are one less than the buffers, which leaves room for the closing
        // NUL.
        char name[64], min[32], max[32], avg[32];
        int samples;
        ASSERT_EQ(sscanf(lines[i].c_str(), "2003-01-02,%63[^,],%d,%31[^,],%31[^,],%31[^,],", name,
                         &samples, min, max, avg),
                  5)
            << lines[i];
        EXPECT_EQ(samples, 200) << lines[i];
        csv[name] = std::string(min) + " " + max + " " + avg;
    }
    EXPECT_EQ(csv, text);

    std::map<std::string, std::string> json;
    std::string out = loadreport(dir, {"-f", "json", "log"}).out;
    ASSERT_EQ(out.rfind("{\"date\":\"2003-01-02\",\"machines\":[{", 0), 0u) << out.substr(0, 80);
    for (size_t at = out.find("{\"machine\":"); at != std::string::npos;
         at = out.find("{\"machine\":", at + 1)) {
        char name[64], min[32], max[32], avg[32];
        int samples;
        // The name is read up to the next quote, which is enough because these host names hold no
        // character that JSON escapes. The figures are unquoted and end at a comma.
        ASSERT_EQ(sscanf(out.c_str() + at,
                         "{\"machine\":\"%63[^\"]\",\"samples\":%d,\"min\":%31[^,],\"max\":%31[^,],"
                         "\"avg\":%31[^,],",
                         name, &samples, min, max, avg),
                  5)
            << out.substr(at, 120);
        json[name] = std::string(min) + " " + max + " " + avg;
    }
    EXPECT_EQ(json, text);
}

// Each name as a CSV field and as a JSON string: quoting, and the
// escapes of the report, with the bytes JSON cannot carry escaped too.
TEST(loadreport_data, names_are_quoted_for_each_form)
{
    // `name` is raw, as in the log; `json` includes the enclosing quotes. CSV doubles a quote
    // inside a quoted field, JSON puts a backslash before it. The byte E9 alone is not UTF-8: CSV
    // keeps it, while JSON gets the visible escape \xe9 with its backslash doubled, so that a JSON
    // reader gets the escape back as text. EF BF BF is U+FFFF, kept in CSV but escaped in JSON.
    struct Case {
        std::string name, csv, json;
    } cases[] = {
        {"plain", "plain", "\"plain\""},
        {"a,b", "\"a,b\"", "\"a,b\""},
        {"say\"hi\"", "\"say\"\"hi\"\"\"", "\"say\\\"hi\\\"\""},
        {"back\\slash", "back\\slash", "\"back\\\\slash\""},
        {"<&>'", "<&>'", "\"<&>'\""},
        {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"latin\xe9", "latin\xe9", "\"latin\\\\xe9\""},
        {"esc\x1b", "esc\\x1b", "\"esc\\\\x1b\""},
        {"c1\xc2\x85", "c1\\xc2\\x85", "\"c1\\\\xc2\\\\x85\""},
        {"nonchar\xef\xbf\xbf", "nonchar\xef\xbf\xbf", "\"nonchar\\\\xef\\\\xbf\\\\xbf\""},
        // Outside UTF-8, a byte 0x80 to 0x9F is a C1 control.
        {"surrogate\xed\xa0\x80", "surrogate\xed\xa0\\x80", "\"surrogate\\\\xed\\\\xa0\\\\x80\""},
    };
    for (const Case &c : cases) {
        tsup::TempDir dir;
        tsup::write_file(dir / "log", c.name + " 2003-01-02 10:00:00 1.00\n");
        std::string csv = loadreport(dir, {"-f", "csv", "log"}).out;
        std::string json = loadreport(dir, {"-f", "json", "log"}).out;
        EXPECT_EQ(csv, "date,machine,samples,min,max,avg,first,last\n2003-01-02," + c.csv +
                           ",1,1.00,1.00,1.00,10:00:00,10:00:00\n")
            << c.name;
        EXPECT_EQ(json, "{\"date\":\"2003-01-02\",\"machines\":[{\"machine\":" + c.json +
                            ",\"samples\":1,\"min\":1.00,\"max\":1.00,\"avg\":1.00,"
                            "\"first\":\"10:00:00\",\"last\":\"10:00:00\"}]}\n")
            << c.name;
    }
}

// Times as the log gives them, and loads that are no number.
TEST(loadreport_data, times_and_loads_of_every_form)
{
    tsup::TempDir dir;
    // The second time carries over: 25 hours and 70 minutes are reported as 26:10:00, still under
    // the date of the line.
    tsup::write_file(dir / "log", "f 2003-01-02 10:00:00.25 1\nf 2003-01-02 25:70:00 2\n"
                                  "n 2003-01-02 -1:00:00 nan\ni 2003-01-02 00:00:00 inf\n");
    // A fraction is printed with three digits, a whole second with none. Machines come in the
    // order in which the log first names them, f, n, i, not sorted.
    EXPECT_EQ(loadreport(dir, {"-f", "csv", "log"}).out,
              "date,machine,samples,min,max,avg,first,last\n"
              "2003-01-02,f,2,1.00,2.00,1.50,10:00:00.250,26:10:00\n"
              "2003-01-02,n,1,nan,nan,nan,-01:00:00,-01:00:00\n"
              "2003-01-02,i,1,inf,inf,inf,00:00:00,00:00:00\n");
    // JSON has no number for nan or infinity, so the three figures become null, while samples,
    // first and last are still given.
    EXPECT_EQ(loadreport(dir, {"-f", "json", "log"}).out,
              "{\"date\":\"2003-01-02\",\"machines\":["
              "{\"machine\":\"f\",\"samples\":2,\"min\":1.00,\"max\":2.00,\"avg\":1.50,"
              "\"first\":\"10:00:00.250\",\"last\":\"26:10:00\"},"
              "{\"machine\":\"n\",\"samples\":1,\"min\":null,\"max\":null,\"avg\":null,"
              "\"first\":\"-01:00:00\",\"last\":\"-01:00:00\"},"
              "{\"machine\":\"i\",\"samples\":1,\"min\":null,\"max\":null,\"avg\":null,"
              "\"first\":\"00:00:00\",\"last\":\"00:00:00\"}]}\n");
}

} // namespace
