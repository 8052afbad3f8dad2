// ihash: a chained hash table from text keys to int values.
//
// The bucket count is a power of two and the table doubles itself before it
// gets half full, so chains stay short.  The table keeps pointers to the
// caller's key texts: it never copies and never frees them.  Results are int
// status codes: -1 for an absent key (or, from ihash_insert, a new entry) and
// -2 for lack of memory, so stored values must be neither -1 nor -2.
#pragma once

struct ihash_entry {
    int value;
    const char *key;
    ihash_entry *next;
};

struct ihash_table {
    ihash_entry **buckets;
    int size;      // number of buckets, a power of two
    int entries;   // number of keys held
    int downshift; // 30 - log2(size)
    int mask;      // size - 1
};

enum {
    IHASH_ABSENT = -1, // key not found; from ihash_insert: new entry added
    IHASH_NOMEM = -2,
};

int ihash_init(ihash_table *table, int hint);
int ihash_lookup(ihash_table *table, const char *key);
int ihash_update(ihash_table *table, const char *key, int value);
int ihash_insert(ihash_table *table, const char *key, int value);
int ihash_delete(ihash_table *table, const char *key);
void ihash_destroy(ihash_table *table);
char *ihash_stats(ihash_table *table);

// Allocation of zero-filled memory for the table, in a file of its own so
// that the tests can link a version that fails on request.
void *ihash_alloc(unsigned long count, unsigned long size);
