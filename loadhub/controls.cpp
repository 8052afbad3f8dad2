// The collector's control characters: see controls.h.
#include "controls.h"

int utf8_length(const unsigned char *p, const unsigned char *end)
{
    int n = p[0] >= 0xc2 && p[0] <= 0xdf   ? 2
            : p[0] >= 0xe0 && p[0] <= 0xef ? 3
            : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4
                                           : 0;
    // The range of the first continuation byte rules out overlong forms
    // (after E0, F0), surrogates (after ED) and what lies past U+10FFFF
    // (after F4).
    unsigned char lo = p[0] == 0xe0 ? 0xa0 : p[0] == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = p[0] == 0xed ? 0x9f : p[0] == 0xf4 ? 0x8f : 0xbf;
    if (n == 0 || end - p < n || p[1] < lo || p[1] > hi)
        return 0;
    for (int i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

int control_at(const unsigned char *p, const unsigned char *end, int *len)
{
    *len = 1;
    if (p[0] < 0x80)
        return p[0] < 0x20 || p[0] == 0x7f;
    int n = utf8_length(p, end);
    if (n == 0)
        return p[0] <= 0x9f;
    *len = n;
    return p[0] == 0xc2 && p[1] <= 0x9f;
}
