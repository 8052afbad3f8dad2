// getdate: the current local date and time as "yyyy-mm-dd hh:mm:ss".
#pragma once

enum {
    GET_DATE_LEN = 19,    // length of the text get_date writes
    MONTH_NUM_SLOTS = 17, // slots of MonthNum
};

// Month numbers "01".."12", indexed by the sum of the character codes of
// the second and third letters of the English month abbreviation, mod 17.
extern const char *const MonthNum[MONTH_NUM_SLOTS];

// Writes the current local date and time into buf (at least 20 bytes).
// Returns 0, or -1 if the clock cannot be read in the four-digit-year form.
int get_date(char *buf);
