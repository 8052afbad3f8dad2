// The stub's console: everything it says goes to standard output, one
// write per character, so that progress marks and messages appear at once
// and in order, every line ended by CR LF; and the fatal stop that every
// part of the stub ends a failed run with.
#include "qavsfxjr.h"

#include "qav_shown.h"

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

// Names and the comment come from whoever made the archive: they are shown
// by the archive tools' display rule (qav_shown.h), so that nothing in them
// can move the cursor, retitle the window, forge a line or pass one name off
// as another. In the comment, line feeds and tabs are its layout and pass
// through. Returns the number of bytes written.
size_t put_escaped(const char *s, bool layout)
{
    static char code[5]; // \xHH and its NUL
    static bool escaped;
    size_t shown = 0;
    for (const char *p = s; *p;) {
        int n = qav_shown_unit(p, &escaped);
        if (layout && (*p == '\n' || *p == '\t'))
            escaped = false;
        for (; n > 0; n--, p++) {
            if (escaped) {
                qav_escape_byte((uint8_t)*p, code);
                put_text(code);
                shown += 4;
            } else {
                if (*p == '\n')
                    put_char('\r');
                put_char(*p);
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
