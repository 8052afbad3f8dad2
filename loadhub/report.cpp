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

#include "ihash.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct machine_load {
    char *name;
    double first_time; // seconds since midnight of the first sample
    double last_time;  // ... of the latest sample
    double min_load;
    double max_load;
    double last_load;     // load of the latest sample
    double load_integral; // load x seconds, trapezoid rule
    int samples;
    double load_sum; // sum of all loads, for a machine whose samples share one time
};

struct machine_list {
    machine_load *items;
    int count;
    int room;
    int name_width; // length of the longest name
};

enum {
    LINE_SIZE = 512,     // a longer line is read as several pieces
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

// One sample parsed from a log line.
struct sample {
    const char *name;
    double time;
    double load;
};

// Splits a line at its first three blanks into the name (the line itself)
// and the date, time and load fields; -1 if it has fewer blanks.
static int split_line(char *line, char *field[3])
{
    char *p = line;
    for (int i = 0; i < 3; ++i) {
        p = strchr(p, ' ');
        if (!p)
            return -1;
        *p++ = '\0';
        field[i] = p;
    }
    return 0;
}

// 0 if the line is a sample of `date`, filled into *s.
static int parse_line(char *line, const char *date, sample *s)
{
    char *field[3];
    if (split_line(line, field) != 0 || strcmp(field[0], date) != 0)
        return -1;
    char *colon1 = strchr(field[1], ':');
    char *colon2 = colon1 ? strchr(colon1 + 1, ':') : NULL;
    if (!colon2)
        return -1;
    double h = read_number(field[1]);
    double m = read_number(colon1 + 1);
    double sec = read_number(colon2 + 1);
    s->name = line;
    s->time = (h * 60 + m) * 60 + sec;
    s->load = read_number(field[2]);
    return 0;
}

// Index of a new record for the sample's machine, at the end of the list.
static int add_machine(machine_list *list, ihash_table *table, const sample *s)
{
    if (list->count == list->room) {
        void *grown = realloc(list->items, 2 * list->room * sizeof *list->items);
        if (!grown)
            report_fail("out of memory for machine list\n", NULL);
        list->items = (machine_load *)grown;
        list->room *= 2;
    }
    size_t len = strlen(s->name);
    if (len > (size_t)list->name_width)
        list->name_width = (int)len;
    char *name = (char *)malloc(len + 1);
    if (!name)
        report_fail("out of memory for machine name\n", NULL);
    memcpy(name, s->name, len + 1);
    int index = list->count;
    if (ihash_insert(table, name, index) != IHASH_ABSENT)
        report_fail("out of memory for hash table\n", NULL);
    machine_load *m = &list->items[index];
    m->name = name;
    m->samples = 1;
    m->load_integral = 0;
    m->first_time = s->time;
    m->min_load = m->max_load = s->load;
    m->load_sum = 0;
    list->count++;
    return index;
}

static void add_sample(machine_list *list, ihash_table *table, const sample *s)
{
    int index = ihash_lookup(table, s->name);
    machine_load *m;
    if (index < 0) {
        index = add_machine(list, table, s); // may move the list
        m = &list->items[index];
    } else {
        m = &list->items[index];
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
}

// The average over the time covered.  A single sample is its own average;
// samples that all carry the same time of day cover no time, so their
// plain mean stands for them.
static double average(const machine_load *m)
{
    if (m->samples == 1)
        return m->last_load;
    double span = m->last_time - m->first_time;
    if (span == 0)
        return m->load_sum / m->samples;
    return m->load_integral / span;
}

static void print_report(const machine_list *list, const char *date)
{
    printf("\nSystem load averages for %s:\n", date);
    char format[FORMAT_SIZE];
    snprintf(format, sizeof format, "%%-%ds  min=%%6.2f  max=%%6.2f  avg=%%6.2f\n",
             list->name_width);
    for (int i = 0; i < list->count; ++i) {
        const machine_load *m = &list->items[i];
        printf(format, m->name, m->min_load, m->max_load, average(m));
    }
}

// The days a log holds, each once, in ascending order (as yyyy-mm-dd texts
// sort).
struct date_list {
    char (*items)[DATE_LEN + 1];
    int count;
    int room;
};

static int is_date(const char *text)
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

// Reads the dates of the file's lines, split as the report splits them.
static void read_dates(const char *path, date_list *dates)
{
    FILE *fp = fopen(path, "r");
    if (!fp)
        report_fail("can't open file %s\n", path);
    char line[LINE_SIZE];
    char *field[3];
    char last[DATE_LEN + 1] = "";
    while (fgets_unlocked(line, sizeof line, fp)) {
        if (split_line(line, field) != 0 || !is_date(field[0]) || strcmp(field[0], last) == 0)
            continue;
        add_date(dates, field[0]);
        memcpy(last, field[0], sizeof last);
    }
    if (ferror(fp)) {
        fprintf(stderr, "can't read file %s: %s\n", path, strerror(errno));
        exit(1);
    }
    fclose(fp);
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
    machine_list list = {NULL, 0, LIST_FIRST_ROOM, 0};
    list.items = (machine_load *)malloc(LIST_FIRST_ROOM * sizeof *list.items);
    if (!list.items)
        report_fail("can't allocate memory\n", NULL);
    ihash_table table;
    if (ihash_init(&table, HASH_HINT) != 0)
        report_fail("can't initialize hash table\n", NULL);
    FILE *fp = fopen(path, "r");
    if (!fp)
        report_fail("can't open file %s\n", path);
    char line[LINE_SIZE];
    sample s;
    while (fgets_unlocked(line, sizeof line, fp))
        if (parse_line(line, date, &s) == 0)
            add_sample(&list, &table, &s);
    // A read error is not the end of the file: a report of what was read
    // so far would pass for the whole day's.
    if (ferror(fp)) {
        fprintf(stderr, "can't read file %s: %s\n", path, strerror(errno));
        exit(1);
    }
    fclose(fp);
    print_report(&list, date);
    ihash_destroy(&table);
    for (int i = 0; i < list.count; ++i)
        free(list.items[i].name);
    free(list.items);
    return 0;
}
