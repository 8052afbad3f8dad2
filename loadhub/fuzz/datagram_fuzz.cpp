// libFuzzer target: the bytes of one datagram, at most 511 of them with a
// NUL after them as the daemon receives it, through the checks that decide
// whether it is logged (datagram_line, then date_verdict), with the clock
// fixed to one day.  Each input is tried twice: with the current date
// already that day, and with it still the day before, so that a new day's
// first datagram is one to rotate for.
//
// Beyond "no crash" it checks the verdict against the datagram format read
// plainly (model.cpp): a datagram is logged exactly when it has a first and
// a last blank apart, no control byte before its last blank, a checksum
// equal to the signed byte sum between those blanks, and the current date
// or today as its second word; the line logged is then exactly the text
// before the last blank, cut in place in the receive buffer.  The verdict
// is a new day exactly for a logged datagram of a date other than the
// current one.
#include "datagram.h"
#include "fuzz_support.h"
#include "loadhub_fuzz.h"

#include <string.h>

namespace
{

const size_t RECEIVED_MAX = 511;

void check(const std::string &d, const char *current)
{
    char buf[RECEIVED_MAX + 1];
    memcpy(buf, d.data(), d.size());
    buf[d.size()] = '\0';
    char word[DATE_SIZE];
    char *line = datagram_line(buf, (int)d.size(), word);
    datagram_verdict verdict = line ? date_verdict(word, current, fuzz_today) : DATAGRAM_DROP;

    std::string expected;
    bool logged = model_logged_line(d, current, fuzz_today, expected);
    if (logged != (verdict != DATAGRAM_DROP))
        fuzz::finding("datagram %s with the current date %s", logged ? "dropped" : "logged",
                      current);
    bool new_day = logged && second_word(expected) != current;
    if (new_day != (verdict == DATAGRAM_NEW_DAY))
        fuzz::finding("a new day %s with the current date %s", new_day ? "missed" : "seen",
                      current);
    if (!logged)
        return;
    if (line != buf || expected != line)
        fuzz::finding("logged line \"%s\" where \"%s\" was due", line, expected.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string d(reinterpret_cast<const char *>(data), size < RECEIVED_MAX ? size : RECEIVED_MAX);
    check(d, fuzz_today);
    check(d, fuzz_yesterday);
    return 0;
}
