// loadreport: the days of loadhub logs as text, CSV, JSON or an SVG
// picture.
//
//   loadreport [-d DATE] [-f text|csv|json|svg] [-o FILE] [LOG...]
//
// Reads the logs in order (standard input when none is named) as one
// stream of lines in loadhub's format, "name yyyy-mm-dd hh:mm:ss load",
// and reports the date -d names, or each date the lines hold, oldest
// first.  The records are those of loadhub's own report (report.h), filed
// in one pass: the text is loadhub's report byte for byte, and the other
// forms carry the same numbers.  Memory grows with the dates and machines,
// not with the lines.  The output file is opened only once every log has
// been read, so that it may replace one of them.
#include "loadreport.h"
#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h> // isfinite, a built-in: loadreport needs nothing but the C library
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    DATE_LEN = 10, // yyyy-mm-dd
    TIME_TEXT = 32,
};

enum format { FORMAT_TEXT, FORMAT_CSV, FORMAT_JSON, FORMAT_SVG };

static const char USAGE[] =
    "usage: loadreport [-d DATE] [-f text|csv|json|svg] [-o FILE] [LOG...]\n";
static const char VERSION[] = "loadreport (syskit) " SYSKIT_VERSION "\n";
static const char *const FORMAT_NAMES[] = {"text", "csv", "json", "svg"};
enum { FORMAT_COUNT = sizeof FORMAT_NAMES / sizeof FORMAT_NAMES[0] };

struct options {
    const char *date; // NULL: every date
    int format;
    const char *output; // NULL: standard output
};

// The days read so far, in ascending order of their dates.
struct day_list {
    report_day *items;
    int count;
    int room;
    int binning; // gather the bins of the picture
};

static void print_usage(void)
{
    fputs(USAGE, stderr);
}

static const program_frame FRAME = {"loadreport", print_usage};

static int parse_format(const char *text)
{
    for (int i = 0; i < FORMAT_COUNT; ++i)
        if (strcmp(text, FORMAT_NAMES[i]) == 0)
            return i;
    usage_error("loadreport: bad format \"%s\": text, csv, json or svg\n", text);
}

static int parse_options(int argc, char **argv, options *o)
{
    static const struct option long_options[] = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, ":hd:f:o:", long_options, NULL)) != -1) {
        switch (opt) {
        case 'h':
            print_and_exit(USAGE);
        case 'V':
            print_and_exit(VERSION);
        case 'd':
            if (!is_date(optarg))
                usage_error("loadreport: bad date \"%s\": yyyy-mm-dd\n", optarg);
            o->date = optarg;
            break;
        case 'f':
            o->format = parse_format(optarg);
            break;
        case 'o':
            o->output = optarg;
            break;
        case ':': {
            char letter[2] = {(char)optopt, '\0'};
            usage_error("loadreport: option -%s needs a value\n", letter);
        }
        default:
            if (optopt == 0) // a long option
                usage_error("loadreport: unknown option %s\n", argv[optind - 1]);
            char letter[2] = {(char)optopt, '\0'};
            usage_error("loadreport: unknown option -%s\n", letter);
        }
    }
    return optind;
}

// The day of `date`, made in its place in the list when it is new.
static report_day *find_day(day_list *days, const char *date)
{
    int lo = 0, hi = days->count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(days->items[mid].day.date, date);
        if (c == 0)
            return &days->items[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (days->count == days->room) {
        int room = days->room ? 2 * days->room : 4;
        void *grown = realloc(days->items, room * sizeof *days->items);
        if (!grown)
            fail("memory", strerror(ENOMEM));
        days->items = (report_day *)grown;
        days->room = room;
    }
    report_day *d = &days->items[lo];
    memmove(d + 1, d, (days->count - lo) * sizeof *d);
    days->count++;
    load_day_init(&d->day, date);
    d->bins = NULL;
    d->bins_room = 0;
    return d;
}

// Adds a sample to the bins of machine `index`, which may be new.
static void add_to_bins(report_day *d, int index, const log_sample *s)
{
    if (index >= d->bins_room) {
        int room = d->day.room;
        void *grown = realloc(d->bins, room * sizeof *d->bins);
        if (!grown)
            fail("memory", strerror(ENOMEM));
        d->bins = (machine_bins *)grown;
        memset(d->bins + d->bins_room, 0, (room - d->bins_room) * sizeof *d->bins);
        d->bins_room = room;
    }
    if (!(s->time >= 0 && s->time < DAY_SECONDS) || !isfinite(s->load))
        return;
    int bin = (int)(s->time / BIN_SECONDS);
    d->bins[index].sum[bin] += s->load;
    d->bins[index].count[bin]++;
}

// Files every sample of one log; `name` is for messages.
static void read_log(FILE *fp, const char *name, const options *o, day_list *days)
{
    log_reader reader;
    log_reader_open(&reader, fileno(fp));
    char *line;
    log_sample s;
    report_day *last = NULL; // the day of the previous sample: mostly the same
    int got;
    while ((got = log_reader_next(&reader, &line)) > 0) {
        if (parse_sample(line, &s) != 0)
            continue;
        if (o->date ? strcmp(s.date, o->date) != 0 : !is_date(s.date))
            continue;
        if (!last || strcmp(last->day.date, s.date) != 0)
            last = find_day(days, s.date);
        int index = load_day_add(&last->day, &s);
        if (days->binning)
            add_to_bins(last, index, &s);
    }
    // A read error is not the end of the log: a report of what was read so
    // far would pass for the whole day's.
    if (got < 0)
        fail(name, strerror(errno));
    log_reader_close(&reader);
}

// Opens a log for reading: a FIFO (a pipe from another command) is opened
// without waiting for a writer, then read as usual.
static FILE *open_log(const char *path)
{
    if (strcmp(path, "-") == 0)
        return stdin;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        fail(path, strerror(errno));
    int flags = fcntl(fd, F_GETFL);
    FILE *fp = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? NULL : fdopen(fd, "r");
    if (!fp)
        fail(path, strerror(errno));
    return fp;
}

static void read_logs(int count, char **paths, const options *o, day_list *days)
{
    if (count == 0)
        read_log(stdin, "standard input", o, days);
    for (int i = 0; i < count; ++i) {
        FILE *fp = open_log(paths[i]);
        read_log(fp, fp == stdin ? "standard input" : paths[i], o, days);
        if (fp != stdin)
            fclose(fp);
    }
}

// Points standard output at the output file.
static void open_output(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 || fflush(stdout) != 0 || dup2(fd, STDOUT_FILENO) < 0)
        fail(path, strerror(errno));
    close(fd);
}

// A time of day in seconds as hh:mm:ss, with the milliseconds when there
// are any; hours past 23 (a time field such as 25:00:00) stay as they are.
// A time beyond any day (a log made by hand) is shown in seconds.
static void format_time(double t, char *buf, size_t size)
{
    static const double TIME_LIMIT = 1e12; // seconds, far past any time field
    double a = t < 0 ? -t : t;
    if (!(a < TIME_LIMIT)) {
        snprintf(buf, size, "%g", printed_value(t));
        return;
    }
    long long ms = (long long)(a * 1000 + 0.5);
    const char *sign = t < 0 && ms > 0 ? "-" : "";
    long long s = ms / 1000;
    int n = snprintf(buf, size, "%s%02lld:%02lld:%02lld", sign, s / 3600, s / 60 % 60, s % 60);
    if (ms % 1000 && n > 0 && (size_t)n < size)
        snprintf(buf + n, size - n, ".%03lld", ms % 1000);
}

// CSV: one header line, then one line per machine of each day.  A name
// with a comma or a double quote is quoted, its quotes doubled; names
// hold no line break (the report escapes control bytes).
static void csv_name(const char *name)
{
    if (!strpbrk(name, ",\"")) {
        fputs(name, stdout);
        return;
    }
    putchar('"');
    for (const char *p = name; *p; ++p) {
        if (*p == '"')
            putchar('"');
        putchar(*p);
    }
    putchar('"');
}

static void write_csv(const day_list *days)
{
    puts("date,machine,samples,min,max,avg,first,last");
    char shown[SHOWN_NAME_SIZE], first[TIME_TEXT], last[TIME_TEXT];
    for (int d = 0; d < days->count; ++d) {
        const load_day *day = &days->items[d].day;
        for (int i = 0; i < day->count; ++i) {
            const machine_load *m = &day->items[i];
            format_time(m->first_time, first, sizeof first);
            format_time(m->last_time, last, sizeof last);
            printf("%s,", day->date);
            csv_name(shown_name(m->name, shown, 0));
            printf(",%d,%.2f,%.2f,%.2f,%s,%s\n", m->samples, printed_value(m->min_load),
                   printed_value(m->max_load), printed_value(machine_average(m)), first, last);
        }
    }
}

// JSON: one object per day, each on a line of its own.  Names are made
// valid UTF-8 by the report's escaping; quotes and backslashes are escaped
// here.  A load that is no finite number is null.
static void json_string(const char *text)
{
    putchar('"');
    for (const char *p = text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            putchar('\\');
        putchar(*p);
    }
    putchar('"');
}

static void json_number(const char *key, double value)
{
    if (isfinite(value))
        printf(",\"%s\":%.2f", key, value);
    else
        printf(",\"%s\":null", key);
}

static void write_json(const day_list *days)
{
    char shown[SHOWN_NAME_SIZE], first[TIME_TEXT], last[TIME_TEXT];
    for (int d = 0; d < days->count; ++d) {
        const load_day *day = &days->items[d].day;
        printf("{\"date\":\"%s\",\"machines\":[", day->date);
        for (int i = 0; i < day->count; ++i) {
            const machine_load *m = &day->items[i];
            fputs(i ? ",{\"machine\":" : "{\"machine\":", stdout);
            json_string(shown_name(m->name, shown, 1));
            printf(",\"samples\":%d", m->samples);
            json_number("min", m->min_load);
            json_number("max", m->max_load);
            json_number("avg", machine_average(m));
            format_time(m->first_time, first, sizeof first);
            format_time(m->last_time, last, sizeof last);
            printf(",\"first\":\"%s\",\"last\":\"%s\"}", first, last);
        }
        puts("]}");
    }
}

int main(int argc, char **argv)
{
    program_begin(&FRAME);
    options o = {NULL, FORMAT_TEXT, NULL};
    int first_log = parse_options(argc, argv, &o);
    day_list days = {NULL, 0, 0, o.format == FORMAT_SVG};
    // A date asked for is reported even when no line holds it, as loadhub
    // reports a day without reports.
    if (o.date)
        find_day(&days, o.date);
    read_logs(argc - first_log, argv + first_log, &o, &days);
    if (o.output)
        open_output(o.output);
    switch (o.format) {
    case FORMAT_TEXT:
        for (int d = 0; d < days.count; ++d)
            load_day_print(&days.items[d].day);
        break;
    case FORMAT_CSV:
        write_csv(&days);
        break;
    case FORMAT_JSON:
        write_json(&days);
        break;
    case FORMAT_SVG:
        write_svg(days.items, days.count);
        break;
    }
    for (int d = 0; d < days.count; ++d) {
        load_day_free(&days.items[d].day);
        free(days.items[d].bins);
    }
    free(days.items);
    exit_with_output(0, o.output);
}
