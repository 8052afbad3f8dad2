// The collector's one rule for control characters, which no datagram may
// log, no name may carry and no report shows raw: C0, DEL, and C1, whether
// a byte 0x80-0x9F outside a valid UTF-8 sequence or U+0080-U+009F encoded
// in UTF-8.  Printable UTF-8 passes, though its continuation bytes may lie
// in 0x80-0x9F.
#pragma once

// The length of the valid UTF-8 sequence at p, before end; 0 if none
// starts there.  Overlong forms, surrogates and code points past U+10FFFF
// are not valid.
int utf8_length(const unsigned char *p, const unsigned char *end);

// Whether a control character starts at p, before end.  *len is the length
// of the character there: a valid UTF-8 sequence is one, any other byte is
// taken alone.
int control_at(const unsigned char *p, const unsigned char *end, int *len);
