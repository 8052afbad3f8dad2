// How the archive tools show a stranger's text (names, the comment, paths
// and arguments): one rule, shared by the stub's console, qavpack and their
// tests. C-style, so that the stub links only against the C library.
#pragma once

#include <stdint.h>

// The first unit of the NUL-terminated text at p, which is not empty: a
// valid UTF-8 sequence or a single byte. Returns its length in bytes and
// says in *escaped whether it must be shown as \xHH per byte: the C0
// controls, DEL, the C1 controls raw (0x80-0x9F outside a valid sequence)
// or encoded (U+0080-U+009F), and the invisible format characters that
// make one name look like another or turn the text around (U+200B-U+200F,
// U+202A-U+202E, U+2066-U+2069). Everything else, UTF-8 text included, is
// shown as it is.
int qav_shown_unit(const char *p, bool *escaped);

// Writes the four characters \xHH of the byte b at to (no NUL); returns
// the position after them.
char *qav_escape_byte(uint8_t b, char *to);
