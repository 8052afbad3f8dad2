// What the reference decoder makes of one entry: see reference_run.cpp.
#pragma once

#include "reference_decoder.h"

// Decodes packed_size bytes of entry data at packed (available bytes there)
// from the window the entry finds, into unpacked_size bytes; start is the
// data's archive offset.
reference::Result reference_expand(const uint8_t *packed, int64_t available, int32_t packed_size,
                                   const uint8_t *window, int32_t unpacked_size, int64_t start);
