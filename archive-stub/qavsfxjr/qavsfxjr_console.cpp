// The stub's console: everything it says goes to standard output, one
// write per character, so that progress marks and messages appear at once
// and in order, every line ended by CR LF; and the fatal stop that every
// part of the stub ends a failed run with.
#include "qavsfxjr.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

const char *console_name = "qavsfxjr";

// Progress that cannot be shown (standard output on a full disk) stops the
// run like any other failure, said on standard error since standard output
// is what failed; the exit path removes a partly written file.
// The buffers of the output and read helpers are static: the stub runs one
// thread, and a local whose address is taken would cost each of these small,
// often-called functions a stack guard, in a program that counts its bytes.
static void put_char(char c)
{
    static char byte;
    byte = c;
    ssize_t n;
    while ((n = write(1, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        return;
    static const char *said[] = {nullptr, ": can't write standard output: ", nullptr, "\n"};
    said[0] = console_name;
    said[2] = n < 0 ? strerror(errno) : "nothing written";
    for (const char *part : said)
        if (write(2, part, strlen(part)) < 0)
            break; // said once, whether it went through or not
    stub_exit(2);
}

void put_line_end()
{
    put_char('\r');
    put_char('\n');
}

void put_text(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            put_char('\r');
        put_char(*s);
    }
}

// The length of the valid UTF-8 sequence at p (2 to 4 bytes, shortest form,
// no surrogate, at most U+10FFFF) with its code point in *code, or 0.
static int utf8_sequence(const uint8_t *p, uint32_t *code)
{
    int n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    uint32_t v = p[0] & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((p[k] & 0xC0) != 0x80)
            return 0; // the string's NUL ends the look as well
        v = v << 6 | (p[k] & 0x3F);
    }
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (n == 0 || v < shortest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *code = v;
    return n;
}

// Names and the comment come from whoever made the archive: bytes a
// terminal would act on are shown as \xHH, so that nothing in them can move
// the cursor, retitle the window or forge a line. Those are the C0 controls,
// DEL and the C1 controls, raw (0x80-0x9F outside a valid UTF-8 sequence)
// or UTF-8 encoded (U+0080-U+009F); every other byte, UTF-8 text included,
// is shown as it is. In the comment, line feeds and tabs are its layout and
// pass through. qavpack shows names by the same rule (qavpack_shown.cpp).
// Returns the number of bytes written.
size_t put_escaped(const char *s, bool layout)
{
    static const char hex[] = "0123456789abcdef";
    static char code[5] = "\\x"; // \xHH and its NUL
    size_t shown = 0;
    for (const uint8_t *p = (const uint8_t *)s; *p;) {
        static uint32_t c;
        c = *p;
        int n = c >= 0x80 ? utf8_sequence(p, &c) : 0;
        bool control = c < ' ' || (c >= 0x7F && c <= 0x9F);
        if (layout && (c == '\n' || c == '\t'))
            control = false;
        for (int k = n ? n : 1; k > 0; k--, p++) {
            if (control) {
                code[2] = hex[*p >> 4], code[3] = hex[*p & 15];
                put_text(code);
                shown += 4;
            } else {
                if (*p == '\n')
                    put_char('\r');
                put_char((char)*p);
                shown++;
            }
        }
    }
    return shown;
}

void fatal_stop(const char *message)
{
    put_line_end();
    put_text(message);
    put_line_end();
    stub_exit(2);
}
