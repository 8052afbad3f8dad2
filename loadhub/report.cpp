// The load report.
//
// A log line reads "name yyyy-mm-dd hh:mm:ss load".  Each machine seen on
// the requested date gets one record, found by name through an ihash table
// that maps the name to the record's index in a growable list; the list
// keeps the order of first appearance, which is the order of the report.
// The average is the integral of load over time (trapezoid rule between
// successive samples of the machine) divided by the time covered.
//
// A log normally holds one day.  One that could not be moved aside at a
// change of day holds several, and the daemon erases it after the report,
// so that report covers each day the file holds, oldest first.
#include "report.h"

#include "controls.h"
#include "ihash.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h> // isnan, fabs: built-ins, so the collector needs nothing but the C library
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    LIST_FIRST_ROOM = 2, // records the list starts with
    HASH_HINT = 2,       // bucket hint for the name table
    FORMAT_SIZE = 64,    // room for the built line format
    DATE_LEN = 10,       // yyyy-mm-dd
};

// Ends the report's process: every failure of the report is fatal.
[[noreturn]] static void report_fail(const char *message, const char *arg)
{
    fprintf(stderr, message, arg);
    exit(1);
}

enum {
    FAST_DIGITS = 15,   // digits whose value a double holds exactly
    FAST_FRACTION = 22, // largest power of ten a double holds exactly
};

static const double POWERS_OF_TEN[FAST_FRACTION + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// The number at the start of text, as strtod reads it.  Plain decimals of
// up to 15 digits, which is what the log holds, are read here: their digits
// and the power of ten are exact doubles, so one division gives the same
// correctly rounded value as strtod, several times faster.  Everything else
// (signs, blanks, exponents, hexadecimal, long digit strings) goes to strtod.
static double read_number(const char *text)
{
    const char *p = text;
    unsigned long long digits = 0; // wraps only past FAST_DIGITS, then unused
    int count = 0, fraction = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++count)
        digits = digits * 10 + (*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, ++count, ++fraction)
            digits = digits * 10 + (*p - '0');
    int plain = count > 0 && count <= FAST_DIGITS && fraction <= FAST_FRACTION && *p != 'e' &&
                *p != 'E' && !(text[0] == '0' && (text[1] == 'x' || text[1] == 'X'));
    if (!plain)
        return strtod(text, NULL);
    return (double)digits / POWERS_OF_TEN[fraction];
}

// The first blank or the end of the text at p.  A plain loop: the fields
// are a few bytes long, too short for a library call to pay.
static inline char *blank_or_end(char *p)
{
    while (*p != ' ' && *p != '\0')
        ++p;
    return p;
}

// Splits a line at its first three blanks into the name (the line itself)
// and the date, time and load fields; -1 if it has fewer blanks.
static int split_line(char *line, char *field[3])
{
    char *p = line;
    for (int i = 0; i < 3; ++i) {
        p = blank_or_end(p);
        if (*p != ' ')
            return -1;
        *p++ = '\0';
        field[i] = p;
    }
    return 0;
}

static inline int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The time of day of a field "hh:mm:ss" (the form the daemon writes): -1
// for any other field.  Whole numbers give exactly the value of the
// general reading below.
static double plain_time(const char *t, size_t len)
{
    if (len != 8 || t[2] != ':' || t[5] != ':')
        return -1;
    for (int i = 0; i < 8; i += 3)
        if (!is_digit(t[i]) || !is_digit(t[i + 1]))
            return -1;
    int h = (t[0] - '0') * 10 + (t[1] - '0');
    int m = (t[3] - '0') * 10 + (t[4] - '0');
    int sec = (t[6] - '0') * 10 + (t[7] - '0');
    return (h * 60 + m) * 60 + sec;
}

// The time and load of a split line into *s; -1 when the time field has
// fewer than two colons.
static int read_time_and_load(char *line, char *field[3], log_sample *s)
{
    double t = plain_time(field[1], (size_t)(field[2] - field[1] - 1));
    if (t < 0) {
        char *colon1 = strchr(field[1], ':');
        char *colon2 = colon1 ? strchr(colon1 + 1, ':') : NULL;
        if (!colon2)
            return -1;
        double h = read_number(field[1]);
        double m = read_number(colon1 + 1);
        double sec = read_number(colon2 + 1);
        t = (h * 60 + m) * 60 + sec;
    }
    s->name = line;
    s->date = field[0];
    s->time = t;
    s->load = read_number(field[2]);
    return 0;
}

int parse_sample(char *line, log_sample *s)
{
    char *field[3];
    if (split_line(line, field) != 0)
        return -1;
    return read_time_and_load(line, field, s);
}

// Whether a time of the daemon's form "hh:mm:ss" followed by a blank
// starts at t.  Its bytes are looked at in order, so none past the end of
// the text is.
static int plain_time_field(const char *t)
{
    return is_digit(t[0]) && is_digit(t[1]) && t[2] == ':' && is_digit(t[3]) && is_digit(t[4]) &&
           t[5] == ':' && is_digit(t[6]) && is_digit(t[7]) && t[8] == ' ';
}

// 0 if the line is a sample of `date` (`date_len` bytes, no blank in it),
// filled into *s.  The date is looked at before the time and load are read:
// lines of other days cost little.  The date field is compared in place:
// the date holds no blank and no NUL, so its bytes followed by a blank are
// exactly a field equal to it, and a mismatch stops the comparison at the
// line's end at the latest.  A time of the daemon's form is read where it
// stands; any other goes the general way.
static int parse_line(char *line, const char *date, size_t date_len, log_sample *s)
{
    char *p = blank_or_end(line);
    if (*p != ' ')
        return -1;
    char *field[3];
    field[0] = p + 1;
    for (size_t i = 0; i < date_len; ++i)
        if (field[0][i] != date[i])
            return -1;
    if (field[0][date_len] != ' ')
        return -1;
    *p = '\0';
    field[0][date_len] = '\0';
    field[1] = field[0] + date_len + 1;
    if (plain_time_field(field[1])) {
        field[1][8] = '\0';
        field[2] = field[1] + 9;
        s->name = line;
        s->date = field[0];
        s->time = plain_time(field[1], 8);
        s->load = read_number(field[2]);
        return 0;
    }
    p = blank_or_end(field[1]);
    if (*p != ' ')
        return -1;
    *p = '\0';
    field[2] = p + 1;
    return read_time_and_load(line, field, s);
}

// The log is read in large blocks and its lines are cut out in place, as
// pieces of at most LINE_SIZE - 1 bytes, exactly the pieces that fgets with
// a LINE_SIZE buffer would give.  A piece that ends a line has its line
// feed replaced by the terminating NUL, which changes no field: the feed
// can only end the last one, where a number's reading stops anyway.
void log_reader_open(log_reader *r, int fd)
{
    r->fd = fd;
    r->start = r->end = 0;
    r->at_end = 0;
    r->block = (char *)malloc(LOG_BLOCK_SIZE);
    if (!r->block)
        report_fail("can't allocate memory\n", NULL);
}

void log_reader_close(log_reader *r)
{
    free(r->block);
    r->block = NULL;
}

// Reads more of the file behind what is left of the block; -1 on a read
// error (errno says which).
static int refill(log_reader *r)
{
    size_t left = r->end - r->start;
    memmove(r->block, r->block + r->start, left);
    r->start = 0;
    r->end = left;
    while (!r->at_end && r->end < LOG_BLOCK_SIZE) {
        ssize_t n = read(r->fd, r->block + r->end, LOG_BLOCK_SIZE - r->end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            r->at_end = 1;
        r->end += (size_t)n;
        if (r->end >= LINE_SIZE)
            break; // room for a whole piece: enough to go on
    }
    return 0;
}

int log_reader_next(log_reader *r, char **line)
{
    size_t most = LINE_SIZE - 1;
    for (;;) {
        char *p = r->block + r->start;
        size_t left = r->end - r->start;
        size_t look = left < most ? left : most;
        char *feed = (char *)memchr(p, '\n', look);
        if (feed) {
            *feed = '\0';
            r->start += (size_t)(feed - p) + 1;
            *line = p;
            return 1;
        }
        if (left >= most || (r->at_end && left > 0)) {
            memcpy(r->piece, p, look);
            r->piece[look] = '\0';
            r->start += look;
            *line = r->piece;
            return 1;
        }
        if (r->at_end)
            return 0;
        if (refill(r) != 0)
            return -1;
    }
}

// How many bytes at p (before end) are shown as they are (0: the byte at p
// is escaped).
static int shown_as_is(const unsigned char *p, const unsigned char *end, int utf8_only)
{
    int len;
    if (control_at(p, end, &len))
        return 0;
    if (*p < 0x80)
        return 1;
    if (len == 3 && p[0] == 0xef && p[1] == 0xbf && p[2] >= 0xbe)
        return utf8_only ? 0 : len; // U+FFFE, U+FFFF
    // A byte outside UTF-8 (len 1) is escaped where the document must be
    // UTF-8.
    return len == 1 && utf8_only ? 0 : len;
}

const char *shown_name(const char *name, char *buf, int utf8_only)
{
    const unsigned char *p = (const unsigned char *)name;
    const unsigned char *end = p + strlen(name);
    int n;
    while (*p && (n = shown_as_is(p, end, utf8_only)) > 0)
        p += n;
    if (!*p)
        return name;
    size_t used = (size_t)(p - (const unsigned char *)name);
    memcpy(buf, name, used);
    while (*p && used + 5 <= SHOWN_NAME_SIZE) {
        n = shown_as_is(p, end, utf8_only);
        if (n == 0) {
            snprintf(buf + used, 5, "\\x%02x", *p++);
            used += 4;
            continue;
        }
        if (used + n >= SHOWN_NAME_SIZE)
            break;
        memcpy(buf + used, p, n);
        used += n;
        p += n;
    }
    buf[used] = '\0';
    return buf;
}

void load_day_init(load_day *day, const char *date)
{
    snprintf(day->date, sizeof day->date, "%s", date);
    day->count = 0;
    day->room = LIST_FIRST_ROOM;
    day->name_width = 0;
    day->items = (machine_load *)malloc(LIST_FIRST_ROOM * sizeof *day->items);
    if (!day->items)
        report_fail("can't allocate memory\n", NULL);
    if (ihash_init(&day->table, HASH_HINT) != 0)
        report_fail("can't initialize hash table\n", NULL);
}

void load_day_free(load_day *day)
{
    ihash_destroy(&day->table);
    for (int i = 0; i < day->count; ++i)
        free(day->items[i].name);
    free(day->items);
    day->items = NULL;
    day->count = day->room = 0;
}

// Index of a new record for the sample's machine, at the end of the list.
static int add_machine(load_day *day, const log_sample *s)
{
    if (day->count == day->room) {
        void *grown = realloc(day->items, 2 * day->room * sizeof *day->items);
        if (!grown)
            report_fail("out of memory for machine list\n", NULL);
        day->items = (machine_load *)grown;
        day->room *= 2;
    }
    size_t len = strlen(s->name);
    char shown[SHOWN_NAME_SIZE];
    size_t width = strlen(shown_name(s->name, shown, 0));
    if (width > (size_t)day->name_width)
        day->name_width = (int)width;
    char *name = (char *)malloc(len + 1);
    if (!name)
        report_fail("out of memory for machine name\n", NULL);
    memcpy(name, s->name, len + 1);
    int index = day->count;
    if (ihash_insert(&day->table, name, index) != IHASH_ABSENT)
        report_fail("out of memory for hash table\n", NULL);
    machine_load *m = &day->items[index];
    m->name = name;
    m->samples = 1;
    m->load_integral = 0;
    m->first_time = s->time;
    m->min_load = m->max_load = s->load;
    m->load_sum = 0;
    day->count++;
    return index;
}

int load_day_add(load_day *day, const log_sample *s)
{
    int index = ihash_lookup(&day->table, s->name);
    machine_load *m;
    if (index < 0) {
        index = add_machine(day, s); // may move the list
        m = &day->items[index];
    } else {
        m = &day->items[index];
        m->samples++;
        m->load_integral += (s->time - m->last_time) * 0.5 * (s->load + m->last_load);
        if (s->load > m->max_load)
            m->max_load = s->load;
        else if (s->load < m->min_load)
            m->min_load = s->load;
    }
    m->last_time = s->time;
    m->last_load = s->load;
    m->load_sum += s->load;
    return index;
}

// The average over the time covered.  A single sample is its own average;
// samples that all carry the same time of day cover no time, so their
// plain mean stands for them.
double machine_average(const machine_load *m)
{
    if (m->samples == 1)
        return m->last_load;
    double span = m->last_time - m->first_time;
    if (span == 0)
        return m->load_sum / m->samples;
    return m->load_integral / span;
}

double printed_value(double value)
{
    return isnan(value) ? fabs(value) : value;
}

void load_day_print(const load_day *day)
{
    printf("\nSystem load averages for %s:\n", day->date);
    char format[FORMAT_SIZE];
    snprintf(format, sizeof format, "%%-%ds  min=%%6.2f  max=%%6.2f  avg=%%6.2f\n",
             day->name_width);
    char shown[SHOWN_NAME_SIZE];
    for (int i = 0; i < day->count; ++i) {
        const machine_load *m = &day->items[i];
        printf(format, shown_name(m->name, shown, 0), printed_value(m->min_load),
               printed_value(m->max_load), printed_value(machine_average(m)));
    }
}

// The days a log holds, each once, in ascending order (as yyyy-mm-dd texts
// sort).
struct date_list {
    char (*items)[DATE_LEN + 1];
    int count;
    int room;
};

int is_date(const char *text)
{
    static const char form[] = "dddd-dd-dd";
    for (int i = 0; i < DATE_LEN; ++i)
        if (form[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != form[i])
            return 0;
    return text[DATE_LEN] == '\0';
}

static void add_date(date_list *dates, const char *date)
{
    int at = 0;
    while (at < dates->count && strcmp(dates->items[at], date) < 0)
        at++;
    if (at < dates->count && strcmp(dates->items[at], date) == 0)
        return;
    if (dates->count == dates->room) {
        int room = dates->room ? 2 * dates->room : LIST_FIRST_ROOM;
        void *grown = realloc(dates->items, room * sizeof *dates->items);
        if (!grown)
            report_fail("can't allocate memory\n", NULL);
        dates->items = (char(*)[DATE_LEN + 1]) grown;
        dates->room = room;
    }
    memmove(dates->items + at + 1, dates->items + at, (dates->count - at) * sizeof *dates->items);
    snprintf(dates->items[at], sizeof dates->items[at], "%s", date);
    dates->count++;
}

// Opens a log for reading without waiting for a writer where a FIFO
// stands in its place (then read as usual: with no writer, it is empty),
// and tells the kernel that it is read once from start to end.
static int open_log(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        report_fail("can't open file %s\n", path);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Reads the dates of the file's lines, split as the report splits them.
static void read_dates(const char *path, date_list *dates)
{
    int fd = open_log(path);
    log_reader reader;
    log_reader_open(&reader, fd);
    char *line;
    char *field[3];
    char last[DATE_LEN + 1] = "";
    int got;
    while ((got = log_reader_next(&reader, &line)) > 0) {
        if (split_line(line, field) != 0 || !is_date(field[0]) || strcmp(field[0], last) == 0)
            continue;
        add_date(dates, field[0]);
        memcpy(last, field[0], sizeof last);
    }
    if (got < 0) {
        fprintf(stderr, "can't read file %s: %s\n", path, strerror(errno));
        exit(1);
    }
    log_reader_close(&reader);
    close(fd);
}

int process_logfile_dates(const char *path, const char *date)
{
    date_list dates = {NULL, 0, 0};
    if (date)
        add_date(&dates, date);
    read_dates(path, &dates);
    for (int i = 0; i < dates.count; ++i)
        process_logfile(path, dates.items[i]);
    free(dates.items);
    return 0;
}

int process_logfile(const char *path, const char *date)
{
    load_day day;
    load_day_init(&day, date);
    int fd = open_log(path);
    log_reader reader;
    log_reader_open(&reader, fd);
    size_t date_len = strlen(date);
    int may_match = strchr(date, ' ') == NULL; // a field never holds a blank
    char *line;
    log_sample s;
    int got;
    while ((got = log_reader_next(&reader, &line)) > 0)
        if (may_match && parse_line(line, date, date_len, &s) == 0)
            load_day_add(&day, &s);
    // A read error is not the end of the file: a report of what was read
    // so far would pass for the whole day's.
    if (got < 0) {
        fprintf(stderr, "can't read file %s: %s\n", path, strerror(errno));
        exit(1);
    }
    log_reader_close(&reader);
    close(fd);
    load_day_print(&day);
    load_day_free(&day);
    return 0;
}
