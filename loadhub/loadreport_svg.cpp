// loadreport's picture: each day a panel, one below the other, in one
// self-contained SVG document (no script, no font or link from outside).
//
// A day of few machines is a line chart per machine (small multiples on one
// shared load scale): the mean load of each five-minute bin against the
// time of day, the machine's average as a dashed line, and its name, min,
// max and average above.  A day of many machines is a heat map: one row per
// machine, busiest (highest average) first, one cell per hour coloured by
// the mean load of the hour's samples, the average as a bar at the row's
// end; rows are named on the left as far as there is room for the text
// (every row up to 150 machines, every third or sixth beyond), and each row
// carries its name and figures as a tooltip.  Cells of one colour are drawn
// as one path, which keeps 2,000 machines near a megabyte.
#include "loadreport.h"

#include <math.h> // isfinite, a built-in
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const int WIDTH = 960;
static const int TITLE_HEIGHT = 64;  // day title and the line below it
static const int MULTIPLES_MAX = 12; // more machines than this make a heat map
// A line chart.
static const int CHART_LEFT = 64;
static const int CHART_WIDTH = 856;
static const int CHART_HEAD = 22;      // the machine's name and figures
static const int CHART_PLOT = 100;     // the plot itself
static const int CHART_PLOT_FEW = 160; // ... of up to FEW_CHARTS machines
static const int CHART_PLOT_ONE = 240; // ... of a single machine
static const int FEW_CHARTS = 4;
static const int CHART_FOOT = 28;    // hour labels and the gap to the next chart
static const int CHART_GAP_BINS = 6; // a gap longer than 30 minutes breaks the line
static const int Y_TICKS = 4;
// A heat map.
static const int MAP_LEFT = 196; // names to the left of it
static const int CELL_WIDTH = 28;
static const int MAP_WIDTH = HOURS * CELL_WIDTH;
static const int BAR_LEFT = MAP_LEFT + MAP_WIDTH + 10;
static const int BAR_WIDTH = WIDTH - BAR_LEFT - 12;
static const int LEGEND_HEIGHT = 44;
static const int HOUR_LABELS = 18;
static const int LABEL_SPACING = 12; // the rows between names are at least this tall
static const int MANY_ROWS = 150;    // up to this many machines: rows of LABEL_SPACING
static const int MORE_ROWS = 600;    // up to this many: rows of 4 pixels; beyond, 2
static const int LEVELS = 8;         // colours of the heat map
static const int NAME_SHOWN = 28;    // characters of a name in a label
static const int EMPTY_HEIGHT = 40;  // the note of a day without samples
static const int MARGIN = 12;

static const char FONT[] = "DejaVu Sans, Verdana, Arial, sans-serif";
// Light to dark, low load to high: ColorBrewer's YlOrRd.
static const char *const LEVEL_COLOURS[LEVELS] = {"#ffeda0", "#fed976", "#feb24c", "#fd8d3c",
                                                  "#fc4e2a", "#e31a1c", "#bd0026", "#800026"};
static const char EMPTY_COLOUR[] = "#e4e4e4";
static const char LINE_COLOUR[] = "#1f5fa8";

// Text for XML content and attribute values: the name as the report shows
// it in a UTF-8 document, with the five markup characters as entities.
static void xml_text(const char *text)
{
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&':
            fputs("&amp;", stdout);
            break;
        case '<':
            fputs("&lt;", stdout);
            break;
        case '>':
            fputs("&gt;", stdout);
            break;
        case '"':
            fputs("&quot;", stdout);
            break;
        case '\'':
            fputs("&apos;", stdout);
            break;
        default:
            putchar(*p);
        }
    }
}

// A name for a label: at most NAME_SHOWN characters (UTF-8 sequences kept
// whole), an ellipsis for the rest.
static void xml_label(const char *name)
{
    char shown[SHOWN_NAME_SIZE];
    const char *text = shown_name(name, shown, 1);
    const char *p = text;
    for (int chars = 0; *p && chars < NAME_SHOWN; ++chars)
        do
            ++p;
        while ((*p & 0xc0) == 0x80);
    if (!*p) {
        xml_text(text);
        return;
    }
    char cut[SHOWN_NAME_SIZE];
    memcpy(cut, text, p - text);
    cut[p - text] = '\0';
    xml_text(cut);
    fputs("\xe2\x80\xa6", stdout); // U+2026, the ellipsis
}

static void xml_name(const char *name)
{
    char shown[SHOWN_NAME_SIZE];
    xml_text(shown_name(name, shown, 1));
}

// The figures of a machine, as the text report gives them.
static void figures(const machine_load *m)
{
    printf("min %.2f  max %.2f  avg %.2f  (%d sample%s)", m->min_load, m->max_load,
           machine_average(m), m->samples, m->samples == 1 ? "" : "s");
}

// The smallest of a few round numbers times a power of ten that is at
// least x.
static double nice_ceiling(double x)
{
    if (!(x > 0) || !isfinite(x))
        return 1;
    double p = 1;
    while (p * 10 <= x)
        p *= 10;
    while (p > x)
        p /= 10;
    // Steps whose quarters (the labels of the axes) are short decimals.
    static const double STEPS[] = {1, 1.2, 1.6, 2, 2.4, 3.2, 4, 4.8, 6.4, 8, 10};
    for (double m : STEPS)
        if (m * p >= x)
            return m * p;
    return 10 * p;
}

static double bin_mean(const machine_bins *b, int from, int count, int *samples)
{
    double sum = 0;
    int n = 0;
    for (int i = from; i < from + count; ++i) {
        sum += b->sum[i];
        n += b->count[i];
    }
    *samples = n;
    return n ? sum / n : 0;
}

// The busiest machine first; machines of equal average by name.
static const load_day *sort_day;

static int by_average(const void *a, const void *b)
{
    const machine_load *ma = &sort_day->items[*(const int *)a];
    const machine_load *mb = &sort_day->items[*(const int *)b];
    double x = machine_average(ma), y = machine_average(mb);
    if (!isfinite(x))
        x = -1e308;
    if (!isfinite(y))
        y = -1e308;
    if (x != y)
        return x > y ? -1 : 1;
    return strcmp(ma->name, mb->name);
}

static int *machines_by_average(const load_day *day)
{
    int *order = (int *)malloc((day->count ? day->count : 1) * sizeof *order);
    if (!order) {
        fputs("loadreport: out of memory\n", stderr);
        exit(1);
    }
    for (int i = 0; i < day->count; ++i)
        order[i] = i;
    sort_day = day;
    qsort(order, day->count, sizeof *order, by_average);
    return order;
}

static int uses_heat_map(const load_day *day)
{
    return day->count > MULTIPLES_MAX;
}

static int row_height(const load_day *day)
{
    if (day->count <= MANY_ROWS)
        return LABEL_SPACING;
    return day->count <= MORE_ROWS ? 4 : 2;
}

// The height of each line chart's plot: more room for fewer machines.
static int chart_plot(const load_day *day)
{
    if (day->count == 1)
        return CHART_PLOT_ONE;
    return day->count <= FEW_CHARTS ? CHART_PLOT_FEW : CHART_PLOT;
}

static int chart_height(const load_day *day)
{
    return CHART_HEAD + chart_plot(day) + CHART_FOOT;
}

static int panel_height(const load_day *day)
{
    if (day->count == 0)
        return TITLE_HEIGHT + EMPTY_HEIGHT;
    if (!uses_heat_map(day))
        return TITLE_HEIGHT + day->count * chart_height(day);
    return TITLE_HEIGHT + LEGEND_HEIGHT + HOUR_LABELS + day->count * row_height(day) + HOUR_LABELS +
           MARGIN;
}

static void text_at(double x, double y, const char *anchor, int size, const char *text)
{
    printf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\">%s</text>\n", x, y,
           anchor, size, text);
}

static void panel_title(const load_day *day, const char *what)
{
    printf(
        "<text x=\"%d\" y=\"28\" font-size=\"18\" font-weight=\"bold\">System load on %s</text>\n",
        MARGIN, day->date);
    printf("<text x=\"%d\" y=\"48\" font-size=\"12\" fill=\"#444\">%d machine%s; %s</text>\n",
           MARGIN, day->count, day->count == 1 ? "" : "s", what);
}

// The hours along an axis at y: every hour a tick, every `every` hours a
// label.
static void hour_axis(double left, double width, double y, int every)
{
    printf("<g font-size=\"10\" fill=\"#333\" text-anchor=\"middle\">\n");
    for (int h = 0; h <= HOURS; h += every) {
        char label[16];
        snprintf(label, sizeof label, "%02d:00", h);
        printf("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", left + width * h / HOURS, y, label);
    }
    printf("</g>\n");
}

// ---- line charts

// The load range the charts share: from 0 (or the lowest mean below it)
// to a round number at or above the highest bin mean.
static void chart_range(const report_day *d, double *lo, double *hi)
{
    double top = 0, bottom = 0;
    for (int i = 0; i < d->day.count; ++i) {
        for (int b = 0; b < BINS; ++b) {
            int n;
            double v = bin_mean(&d->bins[i], b, 1, &n);
            if (n && v > top)
                top = v;
            if (n && v < bottom)
                bottom = v;
        }
    }
    *hi = nice_ceiling(top);
    *lo = bottom < 0 ? -nice_ceiling(-bottom) : 0;
}

// The plots of one panel, as tall as chart_plot() makes them.
static int plot_height;

static double chart_y(double v, double lo, double hi, double top)
{
    return top + plot_height - (v - lo) / (hi - lo) * plot_height;
}

// The frame, grid and load labels of one chart whose plot begins at `top`.
static void chart_frame(double top, double lo, double hi)
{
    printf(
        "<rect x=\"%d\" y=\"%.1f\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n",
        CHART_LEFT, top, CHART_WIDTH, plot_height);
    printf("<path stroke=\"#e2e2e2\" fill=\"none\" d=\"");
    for (int h = 1; h < HOURS; ++h)
        printf("M%.1f %.1fv%d", CHART_LEFT + (double)CHART_WIDTH * h / HOURS, top, plot_height);
    for (int t = 1; t < Y_TICKS; ++t)
        printf("M%d %.1fh%d", CHART_LEFT, top + (double)plot_height * t / Y_TICKS, CHART_WIDTH);
    printf("\"/>\n<g font-size=\"10\" fill=\"#333\" text-anchor=\"end\">\n");
    for (int t = 0; t <= Y_TICKS; ++t) {
        double v = lo + (hi - lo) * t / Y_TICKS;
        printf("<text x=\"%d\" y=\"%.1f\">%g</text>\n", CHART_LEFT - 6,
               chart_y(v, lo, hi, top) + 3.5, v);
    }
    printf("</g>\n");
}

// The bin means as lines; a gap of more than CHART_GAP_BINS empty bins
// breaks the line.  Pass 0 draws the runs of two means or more, pass 1
// each lone mean as a dot.
static void chart_runs(const machine_bins *b, double top, double lo, double hi, int pass)
{
    int last = -CHART_GAP_BINS - 2, run = 0;
    double px = 0, py = 0;
    for (int i = 0; i <= BINS; ++i) {
        int n = 0;
        double v = i < BINS ? bin_mean(b, i, 1, &n) : 0;
        if (i < BINS && !n)
            continue;
        int joined = i < BINS && i - last <= CHART_GAP_BINS + 1;
        if (!joined && run == 1 && pass == 1)
            printf("M%.1f %.1fh0", px, py);
        if (i == BINS)
            break;
        double x = CHART_LEFT + (i + 0.5) * CHART_WIDTH / BINS;
        double y = chart_y(v, lo, hi, top);
        if (pass == 0 && joined && run == 1)
            printf("M%.1f %.1f", px, py);
        if (pass == 0 && joined)
            printf("L%.1f %.1f", x, y);
        run = joined ? run + 1 : 1;
        px = x;
        py = y;
        last = i;
    }
}

static void chart_line(const machine_bins *b, double top, double lo, double hi)
{
    printf("<path stroke=\"%s\" stroke-width=\"1.5\" fill=\"none\" stroke-linejoin=\"round\" "
           "d=\"",
           LINE_COLOUR);
    chart_runs(b, top, lo, hi, 0);
    printf("\"/>\n<path stroke=\"%s\" stroke-width=\"4\" stroke-linecap=\"round\" d=\"",
           LINE_COLOUR);
    chart_runs(b, top, lo, hi, 1);
    printf("\"/>\n");
}

static void write_chart(const report_day *d, int index, double top, double lo, double hi)
{
    const machine_load *m = &d->day.items[index];
    printf("<g>\n<title>");
    xml_name(m->name);
    printf(": ");
    figures(m);
    printf("</title>\n<text x=\"%d\" y=\"%.1f\" font-size=\"13\"><tspan font-weight=\"bold\">",
           CHART_LEFT, top + 15);
    xml_label(m->name);
    printf("</tspan><tspan dx=\"12\" fill=\"#444\">");
    figures(m);
    printf("</tspan></text>\n");
    double plot = top + CHART_HEAD;
    chart_frame(plot, lo, hi);
    double avg = machine_average(m);
    if (isfinite(avg) && avg >= lo && avg <= hi)
        printf("<path stroke=\"#777\" stroke-dasharray=\"4 3\" d=\"M%d %.1fh%d\"/>\n", CHART_LEFT,
               chart_y(avg, lo, hi, plot), CHART_WIDTH);
    chart_line(&d->bins[index], plot, lo, hi);
    hour_axis(CHART_LEFT, CHART_WIDTH, plot + plot_height + 13, 2);
    printf("</g>\n");
}

static void write_charts(const report_day *d)
{
    double lo, hi;
    chart_range(d, &lo, &hi);
    plot_height = chart_plot(&d->day);
    panel_title(&d->day, "mean load of every 5 minutes, on one scale; dashed: the day's "
                         "time-weighted average");
    int *order = machines_by_average(&d->day);
    for (int k = 0; k < d->day.count; ++k)
        write_chart(d, order[k], TITLE_HEIGHT + k * chart_height(&d->day), lo, hi);
    free(order);
}

// ---- heat map

// The colour level of a load on a scale from 0 to `scale`.
static int level_of(double v, double scale)
{
    int level = (int)(v / scale * LEVELS);
    return level < 0 ? 0 : level >= LEVELS ? LEVELS - 1 : level;
}

static double map_scale(const report_day *d)
{
    double top = 0;
    for (int i = 0; i < d->day.count; ++i) {
        for (int h = 0; h < HOURS; ++h) {
            int n;
            double v = bin_mean(&d->bins[i], h * BINS_PER_HOUR, BINS_PER_HOUR, &n);
            if (n && v > top)
                top = v;
        }
        double avg = machine_average(&d->day.items[i]);
        if (isfinite(avg) && avg > top)
            top = avg;
    }
    return nice_ceiling(top);
}

static void map_legend(double top, double scale)
{
    const int swatch = 44;
    printf("<g font-size=\"10\" fill=\"#333\">\n");
    printf("<text x=\"%d\" y=\"%.1f\">mean load of the hour</text>\n", MARGIN, top + 14);
    for (int l = 0; l < LEVELS; ++l)
        printf("<rect x=\"%d\" y=\"%.1f\" width=\"%d\" height=\"12\" fill=\"%s\"/>\n",
               MAP_LEFT + l * swatch, top + 4, swatch, LEVEL_COLOURS[l]);
    printf("<g text-anchor=\"middle\">\n");
    for (int l = 0; l <= LEVELS; l += 2)
        printf("<text x=\"%d\" y=\"%.1f\">%g</text>\n", MAP_LEFT + l * swatch, top + 28,
               scale * l / LEVELS);
    printf("</g>\n");
    int x = MAP_LEFT + LEVELS * swatch + 24;
    printf("<rect x=\"%d\" y=\"%.1f\" width=\"20\" height=\"12\" fill=\"%s\"/>\n", x, top + 4,
           EMPTY_COLOUR);
    printf("<text x=\"%d\" y=\"%.1f\">no samples</text>\n", x + 26, top + 14);
    printf("</g>\n");
}

// The cells of one colour level, as one path: runs of cells of that
// level in a row are one rectangle.
static void map_level(const report_day *d, const int *order, int level, double top, int rh,
                      double scale)
{
    printf("<path fill=\"%s\" d=\"", LEVEL_COLOURS[level]);
    for (int k = 0; k < d->day.count; ++k) {
        const machine_bins *b = &d->bins[order[k]];
        for (int h = 0; h < HOURS;) {
            int n;
            double v = bin_mean(b, h * BINS_PER_HOUR, BINS_PER_HOUR, &n);
            if (!n || level_of(v, scale) != level) {
                h++;
                continue;
            }
            int run = 1;
            while (h + run < HOURS) {
                v = bin_mean(b, (h + run) * BINS_PER_HOUR, BINS_PER_HOUR, &n);
                if (!n || level_of(v, scale) != level)
                    break;
                run++;
            }
            printf("M%d %gh%dv%dh-%dz", MAP_LEFT + h * CELL_WIDTH, top + k * rh, run * CELL_WIDTH,
                   rh, run * CELL_WIDTH);
            h += run;
        }
    }
    printf("\"/>\n");
}

// A tick at every hour above and below the map.
static void map_ticks(double top, int height)
{
    printf("<path stroke=\"#666\" d=\"");
    for (int h = 0; h <= HOURS; ++h)
        printf("M%d %gv-4M%d %gv4", MAP_LEFT + h * CELL_WIDTH, top, MAP_LEFT + h * CELL_WIDTH,
               top + height);
    printf("\"/>\n");
}

// The largest average of the day, rounded up: the scale of the bars.
static double bar_scale(const load_day *day)
{
    double top = 0;
    for (int i = 0; i < day->count; ++i) {
        double avg = machine_average(&day->items[i]);
        if (isfinite(avg) && avg > top)
            top = avg;
    }
    return nice_ceiling(top);
}

// Each machine's average as a bar, and the tooltips and names of the rows.
static void map_rows(const report_day *d, const int *order, double top, int rh)
{
    double scale = bar_scale(&d->day);
    printf("<text x=\"%d\" y=\"%g\" font-size=\"9\" fill=\"#333\">average 0\xe2\x80\x93%g</text>\n",
           BAR_LEFT, top - 20, scale);
    printf("<path fill=\"#6b6b6b\" d=\"");
    for (int k = 0; k < d->day.count; ++k) {
        double avg = machine_average(&d->day.items[order[k]]);
        double w = isfinite(avg) && avg > 0 ? avg / scale * BAR_WIDTH : 0;
        if (w > 0)
            printf("M%d %gh%.1fv%dh-%.1fz", BAR_LEFT, top + k * rh, w, rh > 2 ? rh - 1 : rh, w);
    }
    printf("\"/>\n");
    int every = (LABEL_SPACING + rh - 1) / rh;
    printf("<g font-size=\"%d\" fill=\"#222\" text-anchor=\"end\">\n",
           rh >= LABEL_SPACING ? 10 : 9);
    for (int k = 0; k < d->day.count; k += every) {
        printf("<text x=\"%d\" y=\"%.1f\">", MAP_LEFT - 6, top + k * rh + rh / 2.0 + 3.5);
        xml_label(d->day.items[order[k]].name);
        printf("</text>\n");
    }
    printf("</g>\n<g fill-opacity=\"0\">\n");
    for (int k = 0; k < d->day.count; ++k) {
        const machine_load *m = &d->day.items[order[k]];
        printf("<rect x=\"%d\" y=\"%g\" width=\"%d\" height=\"%d\"><title>", MAP_LEFT, top + k * rh,
               BAR_LEFT + BAR_WIDTH - MAP_LEFT, rh);
        xml_name(m->name);
        printf(": ");
        figures(m);
        printf("</title></rect>\n");
    }
    printf("</g>\n");
}

static void write_heat_map(const report_day *d)
{
    double scale = map_scale(d);
    int rh = row_height(&d->day);
    char what[160];
    snprintf(what, sizeof what, "one row each, busiest first; %s",
             rh >= LABEL_SPACING       ? "every row named"
             : rh * 3 >= LABEL_SPACING ? "every third row named"
                                       : "every sixth row named");
    panel_title(&d->day, what);
    map_legend(TITLE_HEIGHT, scale);
    double top = TITLE_HEIGHT + LEGEND_HEIGHT + HOUR_LABELS;
    hour_axis(MAP_LEFT, MAP_WIDTH, top - 6, 3);
    map_ticks(top, d->day.count * rh);
    int *order = machines_by_average(&d->day);
    printf("<rect x=\"%d\" y=\"%g\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", MAP_LEFT, top,
           MAP_WIDTH, d->day.count * rh, EMPTY_COLOUR);
    for (int l = 0; l < LEVELS; ++l)
        map_level(d, order, l, top, rh, scale);
    map_rows(d, order, top, rh);
    hour_axis(MAP_LEFT, MAP_WIDTH, top + d->day.count * rh + 14, 3);
    free(order);
}

static void write_day(const report_day *d)
{
    if (d->day.count == 0) {
        panel_title(&d->day, "no samples on this date");
        return;
    }
    if (uses_heat_map(&d->day))
        write_heat_map(d);
    else
        write_charts(d);
}

void write_svg(const report_day *days, int count)
{
    int height = 0;
    for (int i = 0; i < count; ++i)
        height += panel_height(&days[i].day);
    if (count == 0)
        height = TITLE_HEIGHT;
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
           "viewBox=\"0 0 %d %d\" font-family=\"%s\">\n",
           WIDTH, height, WIDTH, height, FONT);
    printf("<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");
    if (count == 0)
        text_at(MARGIN, 28, "start", 18, "System load: no samples");
    int y = 0;
    for (int i = 0; i < count; ++i) {
        printf("<g transform=\"translate(0 %d)\">\n", y);
        write_day(&days[i]);
        printf("</g>\n");
        y += panel_height(&days[i].day);
    }
    printf("</svg>\n");
}
