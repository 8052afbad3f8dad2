// Work spread over threads, results taken in order: the packer compresses
// entries and pieces of entries side by side, and writes them one after
// the other as the archive needs them. What each item gives depends only on
// the item, so the archive is the same whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace qavpack
{

// Runs work(i) for i = 0 .. count-1 on up to `threads` threads and calls
// consume(i, result) on the calling thread in increasing i. Items started
// and not yet consumed weigh (by weight(i), say their bytes) at most
// `budget` together, which bounds the memory their results hold; the
// `threads` items after the one being consumed may always start, so that
// no thread waits for want of work. A long item thus does not hold up the
// others: they run on past it, as far as the budget lets them. An exception
// from work(i) is raised by the caller when item i's turn comes, one from
// consume at once; either way the threads are stopped and joined first.
template <class R, class Work, class Weight, class Consume>
void run_in_order(size_t count, int threads, Weight weight, uint64_t budget, Work work,
                  Consume consume)
{
    struct slot {
        std::optional<R> result;
        std::exception_ptr error;
        bool done = false;
    };
    std::vector<slot> slots(count);
    std::mutex m;
    std::condition_variable changed;
    size_t next_work = 0, next_consume = 0;
    uint64_t in_flight = 0; // weight of the items started and not yet consumed
    bool stop = false;
    auto may_start = [&] {
        return next_work < next_consume + static_cast<size_t>(threads) ||
               in_flight + weight(next_work) <= budget;
    };

    auto worker = [&] {
        std::unique_lock lock(m);
        for (;;) {
            changed.wait(lock, [&] { return stop || next_work >= count || may_start(); });
            if (stop || next_work >= count)
                return;
            size_t i = next_work++;
            in_flight += weight(i);
            lock.unlock();
            slot s;
            try {
                s.result.emplace(work(i));
            } catch (...) {
                s.error = std::current_exception();
            }
            lock.lock();
            slots[i].result = std::move(s.result);
            slots[i].error = s.error;
            slots[i].done = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < threads && threads > 1; t++) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error &) {
            break; // run on the threads there are
        }
    }
    if (pool.empty()) {
        for (size_t i = 0; i < count; i++) {
            R r = work(i);
            consume(i, r);
        }
        return;
    }

    std::exception_ptr failure;
    try {
        for (size_t i = 0; i < count; i++) {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return slots[i].done; });
            slot s = std::move(slots[i]);
            slots[i].result.reset();
            next_consume = i + 1;
            in_flight -= weight(i);
            changed.notify_all();
            lock.unlock();
            if (s.error)
                std::rethrow_exception(s.error);
            consume(i, *s.result);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    changed.notify_all();
    for (std::thread &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavpack
