// The packer's work pool: results are consumed in order on the calling
// thread, the items in flight stay within their weight budget (one heavier
// than the whole budget still runs), and a failing item is raised at its
// turn.
#include "qavpack_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct pool_case {
    const char *name;
    int threads;
    std::vector<uint64_t> weights;
    uint64_t budget;
};

TEST(qavpack_pool, consumes_in_order_within_the_budget)
{
    std::vector<uint64_t> light_after_slow(41, 1);
    light_after_slow[0] = 5;
    const pool_case cases[] = {
        {"one thread", 1, {5, 1, 1, 1, 9, 1}, 4},
        {"light items pile up behind a slow one", 3, light_after_slow, 10},
        {"every item heavier than the budget", 2, {50, 50, 50, 50, 50}, 10},
        {"nothing weighs", 4, std::vector<uint64_t>(40, 0), 0},
        {"no items", 2, {}, 10},
    };
    for (const pool_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> &w = c.weights;
        uint64_t heaviest = w.empty() ? 0 : *std::max_element(w.begin(), w.end());
        std::atomic<uint64_t> held{0}, most{0};
        std::vector<size_t> order;
        qavpack::run_in_order<size_t>(
            w.size(), c.threads, [&](size_t i) { return w[i]; }, c.budget,
            [&](size_t i) {
                uint64_t now = held += w[i];
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The first item is slow, so the others pile up behind it.
                std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 50 : 1));
                return i * 10;
            },
            [&](size_t i, size_t &r) {
                EXPECT_EQ(r, i * 10);
                held -= w[i];
                order.push_back(i);
            });
        ASSERT_EQ(order.size(), w.size());
        for (size_t i = 0; i < order.size(); i++)
            EXPECT_EQ(order[i], i);
        // Within the budget, but for the items that may always run: the one
        // being consumed and one a thread after it.
        EXPECT_LE(most.load(), c.budget + heaviest * static_cast<uint64_t>(c.threads + 1));
    }
}

TEST(qavpack_pool, a_failing_item_is_raised_at_its_turn)
{
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<size_t> consumed;
        EXPECT_THROW(qavpack::run_in_order<size_t>(
                         20, threads, [](size_t) { return uint64_t{1}; }, 4,
                         [](size_t i) {
                             if (i == 7)
                                 throw std::runtime_error("item 7");
                             return i;
                         },
                         [&](size_t i, size_t &) { consumed.push_back(i); }),
                     std::runtime_error);
        EXPECT_EQ(consumed.size(), 7u);
    }
}

} // namespace
