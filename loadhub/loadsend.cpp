// loadsend: sends this machine's one-minute load to a loadhub collector.
//
// Every interval it reads the first field of /proc/loadavg and sends one
// UDP datagram "name yyyy-mm-dd hh:mm:ss load checksum": the local date and
// time, the load with two decimals, and the sum of the bytes between the
// first and the last blank, each taken as a signed 8-bit number.
#include "controls.h"
#include "program.h"

#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    DATAGRAM_SIZE = 512, // the collector reads at most 511 bytes
    NAME_MAX_LEN = 255,
    HOST_NAME_SIZE = 256,
    TEXT_SIZE = 64,
};

static const char DEFAULT_PORT[] = "6271";
static const double DEFAULT_INTERVAL = 60;
static const double MAX_INTERVAL = 24 * 60 * 60; // one day
static const double MAX_COUNT = 2147483647;
static const double MAX_PORT = 65535;
static const char LOADAVG[] = "/proc/loadavg";
static const char USAGE[] = "usage: loadsend [-p PORT] [-i SECONDS] [-c COUNT] [-N NAME] HOST\n";
static const char VERSION[] = "loadsend (syskit) " SYSKIT_VERSION "\n";

struct sender {
    const char *port;
    double interval;
    long count; // 0: forever
    char name[NAME_MAX_LEN + 1];
    const char *host;
};

static void print_usage(void)
{
    fputs(USAGE, stderr);
}

static const program_frame FRAME = {"loadsend", print_usage};

// A name the collector can file: one word of printable characters.  The
// collector drops a report with a control in it: C0, DEL, and C1 (a byte
// 0x80-0x9F outside a UTF-8 sequence, or U+0080-U+009F in UTF-8).
static int valid_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len > NAME_MAX_LEN)
        return 0;
    const unsigned char *end = (const unsigned char *)name + len;
    for (const unsigned char *p = (const unsigned char *)name; p < end;) {
        int n;
        if (*p == ' ' || control_at(p, end, &n))
            return 0;
        p += n;
    }
    return 1;
}

static void default_name(char *name)
{
    char host[HOST_NAME_SIZE];
    if (gethostname(host, sizeof host) != 0)
        fail("gethostname", strerror(errno));
    host[sizeof host - 1] = '\0';
    host[strcspn(host, ".")] = '\0';
    snprintf(name, NAME_MAX_LEN + 1, "%s", host);
}

// The one reader of the sender's numbers: a plain decimal, digits with, if
// `fraction` allows, a point and more digits; no blank, sign, base prefix
// or exponent, so that " 5", "0x10" and "1e3" are refused rather than read
// as whatever strtol or strtod make of them.  0 with the value in *value
// when the whole text is one from `min` to `max`, -1 otherwise.  The value
// is read as a double in every build, which holds every whole number in
// range exactly.
static int read_decimal(const char *text, int fraction, double min, double max, double *value)
{
    static const char digits[] = "0123456789";
    size_t whole = strspn(text, digits);
    const char *end = text + whole;
    if (fraction && *end == '.' && whole > 0)
        end += 1 + strspn(end + 1, digits);
    if (whole == 0 || end[-1] == '.' || *end != '\0')
        return -1;
    double v = strtod(text, NULL);
    if (v < min || v > max)
        return -1;
    *value = v;
    return 0;
}

// An option character as a one-character text, for messages.
static const char *optchar(int c)
{
    static char text[2];
    text[0] = (char)c;
    return text;
}

static void parse_options(int argc, char **argv, sender *s)
{
    static const struct option long_options[] = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    int opt;
    double value;
    while ((opt = getopt_long(argc, argv, ":hp:i:c:N:", long_options, NULL)) != -1) {
        switch (opt) {
        case 'h':
            print_and_exit(USAGE);
        case 'V':
            print_and_exit(VERSION);
        case 'p':
            if (read_decimal(optarg, 0, 1, MAX_PORT, &value) != 0)
                usage_error("loadsend: bad port \"%s\"\n", optarg);
            s->port = optarg;
            break;
        case 'i':
            if (read_decimal(optarg, 1, 0, MAX_INTERVAL, &value) != 0)
                usage_error("loadsend: bad interval \"%s\"\n", optarg);
            s->interval = value;
            break;
        case 'c':
            if (read_decimal(optarg, 0, 0, MAX_COUNT, &value) != 0)
                usage_error("loadsend: bad count \"%s\"\n", optarg);
            s->count = (long)value;
            break;
        case 'N':
            if (!valid_name(optarg))
                usage_error("loadsend: bad name \"%s\": one word of printable characters\n",
                            optarg);
            snprintf(s->name, sizeof s->name, "%s", optarg);
            break;
        case ':':
            usage_error("loadsend: option -%s needs a value\n", optchar(optopt));
        default:
            if (optopt == 0) // a long option
                usage_error("loadsend: unknown option %s\n", argv[optind - 1]);
            usage_error("loadsend: unknown option -%s\n", optchar(optopt));
        }
    }
    if (optind != argc - 1)
        usage_error(NULL, NULL);
    s->host = argv[optind];
    if (!s->name[0])
        default_name(s->name);
    if (!valid_name(s->name))
        fail("host name unusable as a machine name", s->name);
}

// The collector's addresses, in the order getaddrinfo gives them: names,
// IPv4 and IPv6 literals alike.
static addrinfo *resolve(const sender *s)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *res;
    int rc = getaddrinfo(s->host, s->port, &hints, &res);
    if (rc != 0)
        fail(s->host, gai_strerror(rc));
    return res;
}

// One address of the collector, with the socket of its family.
struct target {
    addrinfo *ai;
    int sock; // -1 until first used
    char text[NI_MAXHOST];
};

// Sends the datagram to one address; a failure is reported under the
// address, so that the administrator sees which one could not be reached.
static int send_to(target *t, const char *buf, int len)
{
    if (t->sock < 0)
        t->sock = socket(t->ai->ai_family, t->ai->ai_socktype, t->ai->ai_protocol);
    if (t->sock >= 0 &&
        sendto(t->sock, buf, len, 0, t->ai->ai_addr, t->ai->ai_addrlen) == (ssize_t)len)
        return 0;
    fprintf(stderr, "loadsend: sendto %s: %s\n", t->text, strerror(errno));
    return -1;
}

// Sends one report, trying the addresses in order from the one that took
// the last report; 0 when one of them took it.
static int send_report(target *targets, int count, int *current, const char *buf, int len)
{
    for (int i = 0; i < count; ++i) {
        int at = (*current + i) % count;
        if (send_to(&targets[at], buf, len) == 0) {
            *current = at;
            return 0;
        }
    }
    return -1;
}

static double read_load(void)
{
    FILE *fp = fopen(LOADAVG, "r");
    double load;
    if (!fp)
        fail(LOADAVG, strerror(errno));
    int n = fscanf(fp, "%lf", &load);
    fclose(fp);
    if (n != 1)
        fail(LOADAVG, "no load average in it");
    return load;
}

// Fills buf with the datagram of the current load; returns its length.
static int make_datagram(const char *name, char *buf)
{
    char text[TEXT_SIZE], stamp[TEXT_SIZE];
    time_t now = time(NULL);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&now));
    int len = snprintf(text, sizeof text, "%s %.2f", stamp, read_load());
    if (len >= (int)sizeof text)
        fail(LOADAVG, "load average out of range");
    long sum = 0;
    for (const char *p = text; *p; ++p)
        sum += (signed char)*p;
    len = snprintf(buf, DATAGRAM_SIZE, "%s %s %ld", name, text, sum);
    return len < DATAGRAM_SIZE ? len : DATAGRAM_SIZE - 1;
}

static void pause_for(double seconds)
{
    timespec ts;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int main(int argc, char **argv)
{
    program_begin(&FRAME);
    sender s;
    memset(&s, 0, sizeof s);
    s.port = DEFAULT_PORT;
    s.interval = DEFAULT_INTERVAL;
    parse_options(argc, argv, &s);
    addrinfo *res = resolve(&s);
    int count = 0;
    for (addrinfo *ai = res; ai; ai = ai->ai_next)
        count++;
    target *targets = (target *)calloc(count, sizeof *targets);
    if (!targets)
        fail("memory", strerror(errno));
    addrinfo *ai = res;
    for (int i = 0; i < count; ++i, ai = ai->ai_next) {
        targets[i].ai = ai;
        targets[i].sock = -1;
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, targets[i].text, sizeof targets[i].text, NULL,
                        0, NI_NUMERICHOST) != 0)
            snprintf(targets[i].text, sizeof targets[i].text, "%s", s.host);
    }
    int status = 0, current = 0;
    for (long sent = 0; s.count == 0 || sent < s.count; ++sent) {
        if (sent > 0)
            pause_for(s.interval);
        char buf[DATAGRAM_SIZE];
        int len = make_datagram(s.name, buf);
        // A lost report is reported; the next one may get through.
        if (send_report(targets, count, &current, buf, len) != 0)
            status = 1;
    }
    for (int i = 0; i < count; ++i)
        if (targets[i].sock >= 0)
            close(targets[i].sock);
    free(targets);
    freeaddrinfo(res);
    return status;
}
