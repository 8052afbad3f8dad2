// ihash: chained hash table from text keys to int values.
//
// A key's bucket is found with one multiplication, one shift and one mask:
// the key is folded into a 32-bit value (each byte minus '0', shifted in
// three bits at a time), scrambled by a multiplier, and bits 30-k..29 of the
// product pick one of the 2^k buckets.  The table doubles before it becomes
// half full; doubling relinks the existing nodes and allocates none.
#include "ihash.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    IHASH_DEFAULT_SIZE = 16, // bucket count for a hint of 0
    IHASH_MIN_SIZE = 2,
    IHASH_TOP_BIT = 30,                  // the bucket bits end just below this bit
    IHASH_MAX_SIZE = 1 << IHASH_TOP_BIT, // the largest power of two an int holds
};

static const uint32_t IHASH_MULTIPLIER = 1103515249u;

static char buf[1024]; // text of the latest ihash_stats

// Bucket index of a key for the table's current geometry.
static int hash(const ihash_table *table, const char *key)
{
    uint32_t h = 0;
    for (const char *p = key; *p; ++p)
        h = 8 * h + (uint32_t)((signed char)*p - '0');
    uint32_t scrambled = h * IHASH_MULTIPLIER;
    return (int)((scrambled >> table->downshift) & (uint32_t)table->mask);
}

int ihash_init(ihash_table *table, int hint)
{
    if (hint == 0)
        hint = IHASH_DEFAULT_SIZE;
    table->entries = 0;
    table->size = IHASH_MIN_SIZE;
    table->mask = IHASH_MIN_SIZE - 1;
    table->downshift = IHASH_TOP_BIT - 1;
    while (table->size < hint) {
        if (table->size == IHASH_MAX_SIZE) { // no int bucket count reaches the hint
            table->buckets = NULL;
            table->size = 0;
            return IHASH_NOMEM;
        }
        table->size *= 2;
        table->mask = 2 * table->mask + 1;
        table->downshift--;
    }
    table->buckets = (ihash_entry **)ihash_alloc(table->size, sizeof(ihash_entry *));
    if (!table->buckets) {
        table->size = 0;
        return IHASH_NOMEM;
    }
    return 0;
}

// strcmp's equality as a plain loop: keys are machine names, a few bytes
// long, where the library call costs more than the comparison.
static inline int same_key(const char *a, const char *b)
{
    while (*a == *b) {
        if (*a == '\0')
            return 1;
        ++a;
        ++b;
    }
    return 0;
}

static ihash_entry *find(ihash_table *table, const char *key)
{
    ihash_entry *e = table->buckets[hash(table, key)];
    while (e && !same_key(e->key, key))
        e = e->next;
    return e;
}

int ihash_lookup(ihash_table *table, const char *key)
{
    ihash_entry *e = find(table, key);
    return e ? e->value : IHASH_ABSENT;
}

int ihash_update(ihash_table *table, const char *key, int value)
{
    ihash_entry *e = find(table, key);
    if (!e)
        return IHASH_ABSENT;
    e->value = value;
    return value;
}

// Doubles the bucket array and relinks every node into it.  On lack of
// memory the table is left exactly as it was.
static int rebuild_table(ihash_table *table)
{
    ihash_table old = *table;
    if (ihash_init(table, 2 * old.size) != 0) {
        *table = old;
        return IHASH_NOMEM;
    }
    for (int i = 0; i < old.size; ++i) {
        ihash_entry *e = old.buckets[i];
        while (e) {
            ihash_entry *next = e->next;
            int b = hash(table, e->key);
            e->next = table->buckets[b];
            table->buckets[b] = e;
            table->entries++;
            e = next;
        }
    }
    free(old.buckets);
    return 0;
}

int ihash_insert(ihash_table *table, const char *key, int value)
{
    ihash_entry *e = find(table, key);
    if (e)
        return e->value;
    while (table->entries >= table->size * 0.5)
        if (rebuild_table(table) != 0)
            return IHASH_NOMEM;
    int b = hash(table, key);
    e = (ihash_entry *)ihash_alloc(1, sizeof(ihash_entry));
    if (!e)
        return IHASH_NOMEM;
    e->value = value;
    e->key = key;
    e->next = table->buckets[b];
    table->buckets[b] = e;
    table->entries++;
    return IHASH_ABSENT;
}

int ihash_delete(ihash_table *table, const char *key)
{
    ihash_entry **link = &table->buckets[hash(table, key)];
    while (*link && !same_key((*link)->key, key))
        link = &(*link)->next;
    ihash_entry *e = *link;
    if (!e)
        return IHASH_ABSENT;
    *link = e->next;
    table->entries--;
    int value = e->value;
    free(e);
    return value;
}

void ihash_destroy(ihash_table *table)
{
    for (int i = 0; i < table->size; ++i) {
        ihash_entry *e = table->buckets[i];
        while (e) {
            ihash_entry *next = e->next;
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    memset(table, 0, sizeof *table);
}

// Average length of search: the mean number of key comparisons needed to
// find each key once; a chain of j nodes needs 1 + 2 + ... + j of them.
static double alos(const ihash_table *table)
{
    if (table->entries == 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < table->size; ++i) {
        double j = 0; // a long chain would overflow j * (j + 1) in int
        for (const ihash_entry *e = table->buckets[i]; e; e = e->next)
            j++;
        sum += j * (j + 1) / 2;
    }
    return sum / table->entries;
}

char *ihash_stats(ihash_table *table)
{
    snprintf(buf, sizeof buf, "%d slots, %d entries, and %1.2f ALOS", table->size, table->entries,
             alos(table));
    return buf;
}
