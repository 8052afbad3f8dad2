// The checks of a received datagram: see datagram.h.
#include "datagram.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

char current_date[DATE_SIZE];
char previous_date[DATE_SIZE];

// Copies the second blank-separated word of `text` into `word`; -1 if
// there is none or it does not fit, in which case it cannot be a date.
int date_word(const char *text, char *word, size_t size)
{
    const char *p = text;
    while (*p && isspace((unsigned char)*p))
        p++;
    while (*p && !isspace((unsigned char)*p))
        p++;
    while (*p && isspace((unsigned char)*p))
        p++;
    size_t len = 0;
    while (p[len] && !isspace((unsigned char)p[len]))
        len++;
    if (len == 0 || len >= size)
        return -1;
    memcpy(word, p, len);
    word[len] = '\0';
    return 0;
}

// Whether the character at p (before end) is a control, and its length in
// *len.  A line break or NUL would not make one log line, and the others
// (an escape sequence, a bell, CSI on an 8-bit terminal) would act on the
// terminal that shows the log, the -d echo or a report: C0 and DEL, C1 as a
// byte 0x80-0x9F outside a valid UTF-8 sequence, and C1 in UTF-8 (U+0080 to
// U+009F).  A valid UTF-8 sequence is one character, so its continuation
// bytes, which may lie in 0x80-0x9F, are not controls; any other byte is
// taken alone.
static int control_byte(const char *p, const char *end, int *len)
{
    const unsigned char *u = (const unsigned char *)p;
    *len = 1;
    if (u[0] < 0x80)
        return u[0] < 0x20 || u[0] == 0x7f;
    // The sequence a lead byte starts: its length and the range of its
    // first continuation byte, which rules out overlong forms, surrogates
    // and code points past U+10FFFF.
    int n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (u[0] >= 0xc2 && u[0] <= 0xdf)
        n = 2;
    else if (u[0] >= 0xe0 && u[0] <= 0xef) {
        n = 3;
        lo = u[0] == 0xe0 ? 0xa0 : 0x80;
        hi = u[0] == 0xed ? 0x9f : 0xbf;
    } else if (u[0] >= 0xf0 && u[0] <= 0xf4) {
        n = 4;
        lo = u[0] == 0xf0 ? 0x90 : 0x80;
        hi = u[0] == 0xf4 ? 0x8f : 0xbf;
    }
    int valid = n > 0 && end - p >= n && u[1] >= lo && u[1] <= hi;
    for (int i = 2; valid && i < n; ++i)
        valid = u[i] >= 0x80 && u[i] <= 0xbf;
    if (!valid)
        return u[0] <= 0x9f;
    *len = n;
    return u[0] == 0xc2 && u[1] <= 0x9f;
}

// Checks a datagram of n bytes and cuts it to its log line.  Returns the
// line, or NULL if the datagram is to be dropped: among other reasons,
// when its logged part holds a control character.
char *check_datagram(char *buf, int n)
{
    char *last = (char *)memrchr(buf, ' ', n);
    if (!last)
        return NULL;
    for (const char *p = buf; p < last;) {
        int len;
        if (control_byte(p, last, &len))
            return NULL;
        p += len;
    }
    long checksum = strtol(last + 1, NULL, 10);
    *last = '\0';
    char *first = strchr(buf, ' ');
    if (!first)
        return NULL;
    long sum = 0;
    for (const char *p = first + 1; *p; ++p)
        sum += (signed char)*p;
    return sum == checksum ? buf : NULL;
}

// Decides whether a checked line of the given date word is logged, and
// rotates first if it is the first of a new day.  The clock is read again
// only when the word differs from the current date; a reading that does not
// match the word is not kept, so that a day change is always noticed by the
// first report that carries the new date.
int accept_date(const settings *s, const char *word)
{
    if (strcmp(word, current_date) == 0)
        return 1;
    char now[DATE_SIZE];
    read_date(now);
    if (strcmp(word, now) != 0)
        return 0;
    memcpy(previous_date, current_date, sizeof previous_date);
    memcpy(current_date, now, sizeof current_date);
    rotate(s);
    return 1;
}

char *logged_line(const settings *s, char *buf, int n)
{
    char *line = check_datagram(buf, n);
    char word[DATE_SIZE];
    if (!line || date_word(line, word, sizeof word) != 0 || !accept_date(s, word))
        return NULL;
    return line;
}
