// The plain readings the collector's fuzz targets compare with: the
// datagram format as its description reads, and the report worked out with
// the standard library's containers and strtod, one piece of the log at a
// time as a 512-byte line buffer takes it.
#include "fuzz_support.h"
#include "loadhub_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <vector>

const char fuzz_today[] = "2026-12-19";
const char fuzz_yesterday[] = "2026-12-18";

long signed_byte_sum(const std::string &text)
{
    long sum = 0;
    for (char c : text)
        sum += (signed char)c;
    return sum;
}

std::string shown(const std::string &name)
{
    std::string out;
    char hex[8];
    for (size_t i = 0; i < name.size();) {
        unsigned c = (unsigned char)name[i];
        size_t len = c < 0x80 ? (c >= 0x20 && c != 0x7f) : fuzz::utf8_sequence(name, i);
        if (len == 0 && c >= 0xa0)
            len = 1; // a byte outside UTF-8 that no terminal takes for a control
        if (len == 2 && c == 0xc2 && (unsigned char)name[i + 1] <= 0x9f)
            len = 0; // U+0080 to U+009F
        if (len == 0) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
        } else {
            out.append(name, i, len);
            i += len;
        }
    }
    return out;
}

// A NaN is printed without its sign ("nan", never "-nan").
static double unsigned_nan(double value)
{
    return value != value ? __builtin_fabs(value) : value;
}

std::string report_line(size_t width, const std::string &name, double min, double max, double avg)
{
    min = unsigned_nan(min);
    max = unsigned_nan(max);
    avg = unsigned_nan(avg);
    const char *format = "%-*s  min=%6.2f  max=%6.2f  avg=%6.2f\n";
    std::string text = shown(name);
    int n = snprintf(nullptr, 0, format, (int)width, text.c_str(), min, max, avg);
    std::string line((size_t)n + 1, '\0');
    snprintf(line.data(), line.size(), format, (int)width, text.c_str(), min, max, avg);
    line.pop_back();
    return line;
}

std::string second_word(const std::string &line)
{
    size_t start = line.find_first_not_of(' ');
    start = start == std::string::npos ? start : line.find(' ', start);
    start = start == std::string::npos ? start : line.find_first_not_of(' ', start);
    if (start == std::string::npos)
        return "";
    return line.substr(start, line.find(' ', start) - start);
}

namespace
{

// The checksum field, read as a decimal integer: blanks other than ' '
// before it, a sign, digits, and nothing read past a NUL.  Numbers far
// beyond any byte sum are only "too large".
bool checksum_is(const std::string &d, size_t at, long sum)
{
    size_t n = d.size();
    while (at < n && d[at] != '\0' && strchr("\t\n\v\f\r", d[at]))
        ++at;
    bool negative = false;
    if (at < n && (d[at] == '+' || d[at] == '-'))
        negative = d[at++] == '-';
    long long value = 0;
    for (; at < n && d[at] >= '0' && d[at] <= '9'; ++at)
        if ((value = value * 10 + (d[at] - '0')) > 1000000000)
            return false;
    return (negative ? -value : value) == sum;
}

} // namespace

bool model_logged_line(const std::string &d, const std::string &current, const std::string &today,
                       std::string &line)
{
    size_t last = d.rfind(' ');
    if (last == std::string::npos)
        return false;
    // No control character in the logged part: C0, DEL, and C1 raw or in
    // UTF-8.
    if (fuzz::has_control(d.substr(0, last)))
        return false;
    size_t first = d.find(' ');
    if (first == last)
        return false;
    if (!checksum_is(d, last + 1, signed_byte_sum(d.substr(first + 1, last - first - 1))))
        return false;
    std::string word = second_word(d.substr(0, last));
    if (word != current && word != today)
        return false;
    line = d.substr(0, last);
    return true;
}

namespace
{

struct Machine {
    std::string name;
    double first_time, last_time, min_load, max_load, last_load, integral, sum;
    int samples;
};

// The log as a 512-byte line buffer reads it: pieces of at most 511 bytes,
// each ending after a newline, each a C string.
std::vector<std::string> pieces_of(const std::string &log)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        size_t take = end == std::string::npos ? log.size() - at : end - at + 1;
        if (take > 511)
            take = 511;
        std::string piece = log.substr(at, take);
        pieces.push_back(piece.substr(0, piece.find('\0')));
        at += take;
    }
    return pieces;
}

// The name and the date, time and rest fields, split at the first three
// blanks; false with fewer.
bool fields_of(const std::string &piece, std::string field[4])
{
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t blank = piece.find(' ', at);
        if (blank == std::string::npos)
            return false;
        field[i] = piece.substr(at, blank - at);
        at = blank + 1;
    }
    field[3] = piece.substr(at);
    return true;
}

bool is_day(const std::string &text)
{
    if (text.size() != 10)
        return false;
    for (size_t i = 0; i < 10; ++i)
        if (i == 4 || i == 7 ? text[i] != '-' : text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

std::string model_report(const std::vector<std::string> &pieces, const std::string &date)
{
    std::vector<Machine> machines;
    std::map<std::string, size_t> index;
    size_t width = 0;
    for (const std::string &piece : pieces) {
        std::string f[4];
        if (!fields_of(piece, f) || f[1] != date)
            continue;
        size_t colon1 = f[2].find(':');
        size_t colon2 = colon1 == std::string::npos ? colon1 : f[2].find(':', colon1 + 1);
        if (colon2 == std::string::npos)
            continue;
        const char *time = f[2].c_str();
        double t = (strtod(time, nullptr) * 60 + strtod(time + colon1 + 1, nullptr)) * 60 +
                   strtod(time + colon2 + 1, nullptr);
        double load = strtod(f[3].c_str(), nullptr);
        auto found = index.find(f[0]);
        Machine *m;
        if (found == index.end()) {
            index[f[0]] = machines.size();
            machines.push_back(Machine{f[0], t, t, load, load, load, 0, 0, 1});
            m = &machines.back();
            width = shown(f[0]).size() > width ? shown(f[0]).size() : width;
        } else {
            m = &machines[found->second];
            m->samples++;
            m->integral += (t - m->last_time) * 0.5 * (load + m->last_load);
            if (load > m->max_load)
                m->max_load = load;
            else if (load < m->min_load)
                m->min_load = load;
        }
        m->last_time = t;
        m->last_load = load;
        m->sum += load;
    }
    std::string out = "\nSystem load averages for " + date + ":\n";
    for (const Machine &m : machines) {
        double span = m.last_time - m.first_time;
        double avg = m.samples == 1 ? m.last_load
                     : span == 0    ? m.sum / m.samples
                                    : m.integral / span;
        out += report_line(width, m.name, m.min_load, m.max_load, avg);
    }
    return out;
}

} // namespace

std::string model_report_dates(const std::string &log, const std::string &date)
{
    std::vector<std::string> pieces = pieces_of(log);
    std::set<std::string> days{date};
    for (const std::string &piece : pieces) {
        std::string f[4];
        if (fields_of(piece, f) && is_day(f[1]))
            days.insert(f[1]);
    }
    std::string out;
    for (const std::string &day : days)
        out += model_report(pieces, day);
    return out;
}
