// getdate: the current local date and time as "yyyy-mm-dd hh:mm:ss".
//
// The text is cut out of ctime's fixed-width form, "Thu Jan  2 03:04:05 2003\n":
// month at 4..6, day at 8..9 (a blank before days 1 to 9), time at 11..18,
// year at 20..23.  The month abbreviation becomes its number through
// MonthNum, whose index is the sum of its second and third letters mod 17;
// that sum tells the twelve English abbreviations apart.
#include "getdate.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

enum {
    CTIME_LEN = 25, // ctime's text with its newline, years 1000 to 9999
    MONTH_AT = 4,
    DAY_AT = 8,
    TIME_AT = 11,
    YEAR_AT = 20,
};

const char *const MonthNum[MONTH_NUM_SLOTS] = {
    "", "", "", "01", "07", "04", "06", "03", "11", "09", "", "10", "02", "12", "05", "", "08",
};

int get_date(char *buf)
{
    time_t now = time(NULL);
    const char *text = ctime(&now);
    // Years outside 1000 to 9999 (or a clock ctime cannot convert) do not
    // have the fixed positions the fields are cut at.
    if (!text || strlen(text) != CTIME_LEN)
        return -1;
    char t[CTIME_LEN + 1];
    memcpy(t, text, sizeof t);
    t[MONTH_AT + 3] = '\0';
    t[DAY_AT + 2] = '\0';
    t[TIME_AT + 8] = '\0';
    t[YEAR_AT + 4] = '\0';
    if (t[DAY_AT] == ' ')
        t[DAY_AT] = '0';
    int slot = ((signed char)t[MONTH_AT + 1] + (signed char)t[MONTH_AT + 2]) % MONTH_NUM_SLOTS;
    snprintf(buf, GET_DATE_LEN + 1, "%.4s-%.2s-%.2s %.8s", t + YEAR_AT, MonthNum[slot], t + DAY_AT,
             t + TIME_AT);
    return 0;
}
