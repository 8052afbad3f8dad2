// The daemon's side of the datagram checks, for the fuzz targets: a clock
// that always reads the same day, and a rotation that is only counted.
#include "datagram.h"
#include "loadhub_fuzz.h"

#include <string.h>

const char fuzz_today[] = "2026-12-19";
const char fuzz_yesterday[] = "2026-12-18";
int fuzz_rotations;

void read_date(char *date)
{
    memcpy(date, fuzz_today, sizeof fuzz_today);
}

void rotate(const settings *)
{
    ++fuzz_rotations;
}
