// The display rule of the archive tools (qav_shown.h).
#include "qav_shown.h"

// The unit is read as a UTF-8 sequence of 2 to 4 bytes when it is a valid
// one (shortest form, no surrogate, at most U+10FFFF); the text's NUL ends
// the look, so nothing past it is read.
int qav_shown_unit(const char *p, bool *escaped)
{
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    const uint8_t *u = (const uint8_t *)p;
    uint32_t c = u[0];
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t v = c & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((u[k] & 0xC0) != 0x80) {
            n = 0;
            break;
        }
        v = v << 6 | (u[k] & 0x3F);
    }
    if (n && (v < shortest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)))
        n = 0;
    if (n)
        c = v;
    *escaped = c < ' ' || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    return n ? n : 1;
}

char *qav_escape_byte(uint8_t b, char *to)
{
    static const char hex[] = "0123456789abcdef";
    to[0] = '\\', to[1] = 'x', to[2] = hex[b >> 4], to[3] = hex[b & 15];
    return to + 4;
}
