// The part both fuzz targets share: one run of the stub's code over an
// archive already open on archive_fd, each compressed entry compared with a
// plainly written second decoder (the same bytes, the same verdict, the
// same archive position).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Set-up both targets make once: the stub's messages go to /dev/null, where
// they do not drown the fuzzer's, and its CRC table is made.
void fuzz_quiet_start();

// Runs the archive in data (size bytes), open on archive_fd, as the stub
// would with the options its comment carries; entries past 64 KiB are
// passed over. Aborts when the stub and the reference decoder differ.
void fuzz_run_archive(const uint8_t *data, size_t size);
