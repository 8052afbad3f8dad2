// libFuzzer target: a log file's bytes, reported by the collector's report
// (process_logfile_dates, as a rotation runs it) for a fixed day.
//
// Beyond "no crash" it checks two things.  The report's text must be, byte
// for byte, that of a second report worked out apart (model.cpp: standard
// containers, strtod for every number, the same arithmetic in the same
// order), for the day and every other day the log holds.  And each of the
// input's first lines, sent as a datagram with its right checksum, must be
// read back as the daemon logged it: when the daemon logs it, a log of just
// that line reports its machine by the name before the first blank with
// the load the line gives (min, max and average alike), if the line has
// the form the report reads (single blanks, a time with two colons), and
// no machine otherwise.
#include "datagram.h"
#include "fuzz_support.h"
#include "loadhub_fuzz.h"
#include "report.h"

#include <string.h>

namespace
{

enum {
    LINES_SENT = 8,     // of the input's lines, sent as datagrams
    RECEIVED_MAX = 511, // a datagram's bytes as the daemon receives them
};

fuzz::MemoryFile *log_file;

std::string report_of(const std::string &log, bool every_day)
{
    log_file->fill(log.data(), log.size());
    return fuzz::output_of([&] {
        if (every_day)
            process_logfile_dates(log_file->path(), fuzz_today);
        else
            process_logfile(log_file->path(), fuzz_today);
    });
}

void check_report(const std::string &log)
{
    std::string got = report_of(log, true);
    std::string want = model_report_dates(log, fuzz_today);
    if (got != want)
        fuzz::finding("the report differs:\n--- report\n%s--- expected\n%s", got.c_str(),
                      want.c_str());
}

// The report of a log holding line alone, as the line reads.
std::string read_back(const std::string &line)
{
    std::string out = std::string("\nSystem load averages for ") + fuzz_today + ":\n";
    size_t b1 = line.find(' ');
    size_t b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
    size_t b3 = b2 == std::string::npos ? b2 : line.find(' ', b2 + 1);
    if (b3 == std::string::npos || line.compare(b1 + 1, b2 - b1 - 1, fuzz_today) != 0)
        return out;
    std::string time = line.substr(b2 + 1, b3 - b2 - 1);
    size_t colon = time.find(':');
    if (colon == std::string::npos || time.find(':', colon + 1) == std::string::npos)
        return out;
    std::string name = line.substr(0, b1);
    double load = strtod(line.c_str() + b3 + 1, nullptr);
    return out + report_line(shown(name).size(), name, load, load, load);
}

void check_logged_line(const std::string &line)
{
    size_t first = line.find(' ');
    if (first == std::string::npos)
        return;
    std::string d = line + " " + std::to_string(signed_byte_sum(line.substr(first + 1)));
    if (d.size() > RECEIVED_MAX)
        return;
    char buf[RECEIVED_MAX + 1];
    memcpy(buf, d.data(), d.size() + 1);
    char word[DATE_SIZE];
    char *logged = datagram_line(buf, (int)d.size(), word);
    if (!logged || date_verdict(word, fuzz_today, fuzz_today) == DATAGRAM_DROP)
        return;
    if (line != logged)
        fuzz::finding("\"%s\" logged as \"%s\"", line.c_str(), logged);
    std::string got = report_of(line + "\n", false);
    std::string want = read_back(line);
    if (got != want)
        fuzz::finding("the logged line \"%s\" reads back as:\n%s--- instead of\n%s", line.c_str(),
                      got.c_str(), want.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_file = new fuzz::MemoryFile("loadhub-fuzz-log");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string log(reinterpret_cast<const char *>(data), size);
    check_report(log);
    size_t at = 0;
    for (int i = 0; i < LINES_SENT && at < log.size(); ++i) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        check_logged_line(log.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}
