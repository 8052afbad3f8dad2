// The checks of a received datagram: see datagram.h.
#include "datagram.h"
#include "controls.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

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

// Checks a datagram of n bytes and cuts it to its log line.  Returns the
// line, or NULL if the datagram is to be dropped: among other reasons,
// when its logged part holds a control character.
static char *check_datagram(char *buf, int n)
{
    char *last = (char *)memrchr(buf, ' ', n);
    if (!last)
        return NULL;
    const unsigned char *end = (const unsigned char *)last;
    for (const unsigned char *p = (const unsigned char *)buf; p < end;) {
        int len;
        if (control_at(p, end, &len))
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

char *datagram_line(char *buf, int n, char *word)
{
    char *line = check_datagram(buf, n);
    return line && date_word(line, word, DATE_SIZE) == 0 ? line : NULL;
}

// A day change is noticed by the first report that carries the new date,
// and only then: a clock reading that matches neither date changes
// nothing, so that the old day's late reports are still taken.
datagram_verdict date_verdict(const char *word, const char *current, const char *today)
{
    if (strcmp(word, current) == 0)
        return DATAGRAM_LOG;
    return strcmp(word, today) == 0 ? DATAGRAM_NEW_DAY : DATAGRAM_DROP;
}
