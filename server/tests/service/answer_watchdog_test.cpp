// The watchdog against a scan of its own: a deadline told while a scan runs may come after the
// scan looked, and nobody is waiting for the notice then; it must still wake the watchdog.
#include "service/answer_watchdog.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using Clock = AnswerWatchdog::Clock;

TEST(AnswerWatchdog, ADeadlineToldDuringAScanIsNotLost)
{
    std::mutex mutex;
    std::condition_variable changed;
    int scans = 0;
    bool told = false;
    Clock::time_point deadline;
    bool scannedAtDeadline = false;
    AnswerWatchdog watchdog([&](Clock::time_point now) {
        std::unique_lock lock(mutex);
        if (++scans == 1) {
            changed.notify_all();
            // The first scan has looked and found nothing; the deadline is told before it ends.
            changed.wait(lock, [&] { return told; });
            return Clock::time_point::max();
        }
        // Later scans see the answer waiting, as the unit that owes it would.
        if (now < deadline)
            return deadline;
        scannedAtDeadline = true;
        changed.notify_all();
        return Clock::time_point::max();
    });
    watchdog.Start();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return scans == 1; });
        deadline = Clock::now() + std::chrono::milliseconds(20);
        watchdog.Watch(deadline);
        told = true;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    // Bounded only so that a lost deadline fails instead of hanging: it never takes this long.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return scannedAtDeadline; }))
        << "the watchdog slept past the deadline";
    lock.unlock();
    watchdog.Stop();
}

} // namespace
