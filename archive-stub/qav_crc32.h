/* The format's CRC-32 (qav_crc32.cpp), shared by the stub and the packer. */
#ifndef QAV_CRC32_H
#define QAV_CRC32_H

#include <stdint.h>

/* Builds the tables; once, before any other call. */
void crc32_init_table();
/* The register c after the n bytes at data: a run starts at 0xFFFFFFFF and
 * its CRC is the complement of the register at the end. No shared state:
 * any number of threads may run it at once. */
uint32_t crc32_run(uint32_t c, const uint8_t *data, long n);

/* The stub's one running register, fed by crc32_feed. */
extern uint32_t crc32_value;
void crc32_feed(const uint8_t *data, long n);

#endif
