// Shared state and routines of the self-extracting archive stub.
//
// The stub is C-style: fixed static buffers, module-wide state, no heap.
// qavsfxjr_header.cpp owns the archive descriptor and the header record;
// qavsfxjr_console.cpp the console routines; the format's CRC-32 register is
// in ../qav_crc32.cpp, shared with the packer; qavsfxjr_decoder.cpp expands
// compressed entries; qavsfxjr_extractor.cpp drives the run and owns the
// output; qavsfxjr_main.cpp is the program entry, which the fuzz target
// replaces with its own, as qavpack and the fuzz build replace
// qavsfxjr_exit.cpp.
#pragma once

#include "qav_crc32.h"
#include "qav_format.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Buffers of the stub beside those of the format.
enum {
    QAV_PATH_SIZE = 512, // own path buffer, NUL included
    // The decoder writes this many windows at once: writes of one window
    // cost the kernel more than the decoding of it.
    QAV_OUT_SPAN = 10 * QAV_WINDOW_SIZE,
    // out_window's whole buffer: the window, the span being decoded after
    // it, and room for a match that runs past that.
    QAV_OUT_BUFFER_SIZE = QAV_WINDOW_SIZE + QAV_OUT_SPAN + 512,
};

struct header_record {
    uint8_t fixed_size;
    int method;
    int file_type;
    uint32_t timestamp;
    int32_t packed_size; // counted down as the entry's data is taken
    int32_t unpacked_size;
    uint32_t data_crc;
    char entry_name[QAV_NAME_SIZE];
    bool name_cut; // the name was longer than entry_name holds
    char header_comment[QAV_COMMENT_SIZE];
    off_t next_header; // where the entry's data ends: its data start + packed size
};

// qavsfxjr_header.cpp
extern header_record header_info;
extern char own_path[QAV_PATH_SIZE];
extern const char *own_name; // own_path, or argv[0] when too long to hold
extern int archive_fd;
// The one reader of archive_fd: n bytes, fewer only where the file ends; a
// read error is a fatal stop.
long read_archive(uint8_t *buffer, long n);
// Up to `most` of the current entry's packed bytes, counted off its
// packed_size, which ends at 0 where the file ends early; 0 when none are
// left.
long read_entry_data(uint8_t *buffer, long most);
uint16_t read_u16();
uint32_t read_u32();
long read_summed(uint8_t *buffer, long n);
void locate_own_file(const char *argv0);
void find_archive_start();
int load_header();
void seek_next_header();

// qavsfxjr_console.cpp
extern const char *console_name; // the program, as messages on standard error name it
void put_text(const char *s);
size_t put_escaped(const char *s, bool layout = false); // a stranger's text, made harmless
void put_line_end();
[[noreturn]] void fatal_stop(const char *message);

// qavsfxjr_decoder.cpp
void expand_entry();

// qavsfxjr_extractor.cpp
extern uint8_t out_window[QAV_OUT_BUFFER_SIZE]; // the window: its first QAV_WINDOW_SIZE bytes

// One extraction's state: the options, the counts, and the output file being
// written. The program makes one run; the fuzz target makes many, each
// started with reset_extraction().
struct extraction_state {
    const char *target_dir;     // put before each entry name: "" or ends in a separator
    bool target_from_archive;   // target_dir came from the comment: no link in it is followed
    int target_fd;              // the directory target_dir names up to its last '/', or -1
    size_t target_length;       // the length of that part of target_dir
    const char *target_missing; // where its part not yet made begins, up to target_length
    bool overwrite_existing, quiet_existing, test_only;
    int error_count, existing_count, done_count;
    int out_fd;           // the open output file, 0 when none
    int out_dir_fd;       // the directory holding the output, -1 when none
    const char *out_leaf; // the output's name in that directory
    const char *out_temp; // the name it is written under until whole, or null
    bool out_unnamed;     // it has no name until whole: nothing to remove
    bool out_created;     // the output exists: an early exit removes it
    int argument_count;   // argc: without arguments the comment's options apply
    mode_t process_umask;
    int64_t entry_written; // bytes of the current entry handed to write_block
};
extern extraction_state extraction;
void reset_extraction(); // the state before any option is taken

int parse_argument(const char *arg);
const char *apply_comment_options(const char *comment);
void open_target(); // before the first entry
void process_archive();
int extract_entry();
// Writes n bytes of an entry. With `marked`, each full window of the first
// `marked` bytes shows a progress mark, as a write of one window after the
// other with its mark before it would show them, a failing one included.
void write_block(const uint8_t *data, long n, long marked = 0);
void cleanup_at_exit();
// Every signal that would end the process and is not ignored or caught
// already goes to handler; end_by_signal removes the partial file and ends
// the process by the signal.
void catch_ending_signals(void (*handler)(int));
void end_by_signal(int sig);

// qavsfxjr_exit.cpp, the stub's seams, which qavpack and the fuzz build
// replace with their own: stub_exit ends the process, the only way the
// stub exits early; entry_done, called by process_archive after each entry
// (extraction.entry_written its bytes), does nothing here, and qavpack -t
// checks the entry's size there.
[[noreturn]] void stub_exit(int status);
void entry_done();
