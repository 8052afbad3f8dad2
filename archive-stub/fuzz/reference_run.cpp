// The reference decoder's side of the fuzz targets, in a file of its own so
// that it is built without the fuzzer's coverage marks: its branches mirror
// the stub's and would only double the fuzzer's bookkeeping. Its one decoder
// lives in static storage, made afresh for each entry without an
// allocation of its window.
#include "reference_run.h"

#include <new>

reference::Result reference_expand(const uint8_t *packed, int64_t available, int32_t packed_size,
                                   const uint8_t *window, int32_t unpacked_size, int64_t start)
{
    alignas(reference::Decoder) static unsigned char storage[sizeof(reference::Decoder)];
    auto *decoder = new (storage) reference::Decoder(packed, available, packed_size, window);
    reference::Result result = decoder->expand(unpacked_size, start);
    decoder->~Decoder();
    return result;
}
