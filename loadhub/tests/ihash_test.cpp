// The ihash table: geometry, bucket choice, growth, statistics, the
// operations on present and absent keys, and lack of memory.
#include "ihash.h"
#include "failing_alloc.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <string>
#include <vector>

namespace
{

struct Table {
    ihash_table t{};
    explicit Table(int hint)
    {
        EXPECT_EQ(ihash_init(&t, hint), 0);
    }
    ~Table()
    {
        ihash_destroy(&t);
    }
};

// Index of the only non-empty bucket, or -1.
int only_bucket(const ihash_table &t)
{
    int found = -1;
    for (int i = 0; i < t.size; ++i)
        if (t.buckets[i]) {
            if (found >= 0)
                return -1;
            found = i;
        }
    return found;
}

TEST(ihash, init_rounds_hint_up_to_a_power_of_two)
{
    struct Case {
        int hint, size, downshift, mask;
    } cases[] = {
        {0, 16, 26, 15},  {1, 2, 29, 1},    {2, 2, 29, 1},  {3, 4, 28, 3},
        {16, 16, 26, 15}, {17, 32, 25, 31}, {-5, 2, 29, 1},
    };
    for (const Case &c : cases) {
        Table tb(c.hint);
        EXPECT_EQ(tb.t.size, c.size) << "hint " << c.hint;
        EXPECT_EQ(tb.t.downshift, c.downshift) << "hint " << c.hint;
        EXPECT_EQ(tb.t.mask, c.mask) << "hint " << c.hint;
        EXPECT_EQ(tb.t.entries, 0);
    }
}

TEST(ihash, key_lands_in_its_bucket)
{
    struct Case {
        int size;
        const char *key;
        int bucket;
    } cases[] = {
        {16, "node1", 3}, {16, "10", 3}, {32, "a", 11}, {32, "alpha", 13},
        {8, "beta", 2},   {16, "", 0},   {64, "0", 0},  {2, "", 0},
    };
    for (const Case &c : cases) {
        Table tb(c.size);
        ASSERT_EQ(ihash_insert(&tb.t, c.key, 7), IHASH_ABSENT);
        ASSERT_EQ(tb.t.size, c.size);
        EXPECT_EQ(only_bucket(tb.t), c.bucket) << "'" << c.key << "' in " << c.size;
    }
}

TEST(ihash, doubles_before_half_full)
{
    Table tb(2);
    const int want[] = {2, 4, 8, 8, 16, 16, 16, 16, 32, 32};
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i)
        keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ihash_insert(&tb.t, keys[i].c_str(), i), IHASH_ABSENT);
        EXPECT_EQ(tb.t.size, want[i]) << "after insert " << i + 1;
        EXPECT_EQ(tb.t.entries, i + 1);
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ihash_lookup(&tb.t, keys[i].c_str()), i);
}

TEST(ihash, stats_line)
{
    Table empty(16);
    EXPECT_STREQ(ihash_stats(&empty.t), "16 slots, 0 entries, and 0.00 ALOS");
    Table tb(2);
    for (const char *k : {"node1", "node2", "node3", "node4", "node5"})
        ASSERT_EQ(ihash_insert(&tb.t, k, 1), IHASH_ABSENT);
    EXPECT_STREQ(ihash_stats(&tb.t), "16 slots, 5 entries, and 1.40 ALOS");

    // One chain of 46341 nodes: its term 46341 * 46342 / 2 needs more
    // than an int for the product.
    const int chain = 46341;
    std::vector<ihash_entry> nodes(chain);
    for (int i = 0; i < chain; ++i)
        nodes[i] = {i, "k", i + 1 < chain ? &nodes[i + 1] : nullptr};
    ihash_entry *heads[2] = {&nodes[0], nullptr};
    ihash_table long_chain = {heads, 2, chain, 29, 1};
    EXPECT_STREQ(ihash_stats(&long_chain), "2 slots, 46341 entries, and 23171.00 ALOS");
}

TEST(ihash, present_and_absent_keys)
{
    Table tb(0);
    char zero[] = "zero", one[] = "one";
    ASSERT_EQ(ihash_insert(&tb.t, zero, 0), IHASH_ABSENT);
    ASSERT_EQ(ihash_insert(&tb.t, one, 1), IHASH_ABSENT);

    // Inserting a present key returns what it holds and changes nothing.
    EXPECT_EQ(ihash_insert(&tb.t, "zero", 5), 0);
    EXPECT_EQ(ihash_insert(&tb.t, "one", 5), 1);
    EXPECT_EQ(tb.t.entries, 2);

    EXPECT_EQ(ihash_lookup(&tb.t, "two"), IHASH_ABSENT);
    EXPECT_EQ(ihash_update(&tb.t, "two", 3), IHASH_ABSENT);
    EXPECT_EQ(ihash_delete(&tb.t, "two"), IHASH_ABSENT);
    EXPECT_EQ(ihash_lookup(&tb.t, "two"), IHASH_ABSENT);
    EXPECT_EQ(tb.t.entries, 2);

    EXPECT_EQ(ihash_update(&tb.t, "one", 9), 9);
    EXPECT_EQ(ihash_lookup(&tb.t, "one"), 9);

    // Delete frees the node, never the key text: the key is a stack array
    // here, and freeing it would abort the test.
    EXPECT_EQ(ihash_delete(&tb.t, "one"), 9);
    EXPECT_EQ(ihash_lookup(&tb.t, "one"), IHASH_ABSENT);
    EXPECT_EQ(tb.t.entries, 1);
    EXPECT_EQ(ihash_lookup(&tb.t, "zero"), 0);
}

TEST(ihash, delete_unlinks_from_anywhere_in_a_chain)
{
    // In a 2-bucket table that has grown, several keys share buckets.
    Table tb(2);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back("n" + std::to_string(i));
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(ihash_insert(&tb.t, keys[i].c_str(), i), IHASH_ABSENT);
    for (int i = 0; i < 40; i += 3)
        EXPECT_EQ(ihash_delete(&tb.t, keys[i].c_str()), i);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ihash_lookup(&tb.t, keys[i].c_str()), i % 3 == 0 ? IHASH_ABSENT : i);
    EXPECT_EQ(tb.t.entries, 40 - 14);
}

TEST(ihash, destroy_zeroes_the_descriptor_and_allows_init_again)
{
    ihash_table t;
    ASSERT_EQ(ihash_init(&t, 4), 0);
    // A stack key: destroy frees the nodes, never the key texts.
    char key[] = "kept";
    ASSERT_EQ(ihash_insert(&t, key, 3), IHASH_ABSENT);
    ihash_destroy(&t);
    EXPECT_EQ(t.buckets, nullptr);
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.entries, 0);
    EXPECT_EQ(t.downshift, 0);
    EXPECT_EQ(t.mask, 0);
    ASSERT_EQ(ihash_init(&t, 4), 0);
    EXPECT_EQ(ihash_lookup(&t, "kept"), IHASH_ABSENT);
    ihash_destroy(&t);
}

class ihash_nomem : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        ihash_alloc_budget = -1;
    }
};

TEST_F(ihash_nomem, init_leaves_an_empty_table)
{
    // A failing allocation, and a hint beyond the largest int bucket count.
    struct Case {
        int budget, hint;
    } cases[] = {{0, 8}, {-1, (1 << 30) + 1}, {-1, INT_MAX}};
    for (const Case &c : cases) {
        ihash_table t;
        ihash_alloc_budget = c.budget;
        EXPECT_EQ(ihash_init(&t, c.hint), IHASH_NOMEM) << "hint " << c.hint;
        EXPECT_EQ(t.size, 0);
        EXPECT_EQ(t.buckets, nullptr);
        ihash_destroy(&t);
    }
}

TEST_F(ihash_nomem, insert_fails_without_losing_entries)
{
    // Budget after init: the 2-bucket table holds "a" (one node), then the
    // second insert must double.  Budget 0 makes the doubling fail; budget
    // 1 lets it double and makes the node allocation fail.
    for (int budget : {0, 1}) {
        Table tb(2);
        ASSERT_EQ(ihash_insert(&tb.t, "a", 1), IHASH_ABSENT);
        ihash_alloc_budget = budget;
        EXPECT_EQ(ihash_insert(&tb.t, "b", 2), IHASH_NOMEM) << "budget " << budget;
        ihash_alloc_budget = -1;
        EXPECT_EQ(tb.t.size, budget == 0 ? 2 : 4);
        EXPECT_EQ(tb.t.entries, 1);
        EXPECT_EQ(ihash_lookup(&tb.t, "a"), 1);
        EXPECT_EQ(ihash_lookup(&tb.t, "b"), IHASH_ABSENT);
        EXPECT_EQ(ihash_insert(&tb.t, "b", 2), IHASH_ABSENT);
    }
}

} // namespace
