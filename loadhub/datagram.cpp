// The checks of a received datagram: see datagram.h.
#include "datagram.h"
#include "controls.h"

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

// Checks a datagram of n bytes and cuts it to its log line.  Returns the
// line, or NULL if the datagram is to be dropped: among other reasons,
// when its logged part holds a control character.
char *check_datagram(char *buf, int n)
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
