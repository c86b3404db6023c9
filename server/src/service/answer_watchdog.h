#pragma once

#include "service/unit_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One answer, given once: by whoever finishes the work, or as a refusal by the watchdog when the
// deadline comes first.
struct Reply
{
    std::function<void(bool ok)> done;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> given {false};
    // False when the answer had been given already.
    bool Give(bool ok)
    {
        if (given.exchange(true))
            return false;
        done(ok);
        return true;
    }
};

// A thread that sleeps until the first deadline it has been told of and then has scan refuse
// whatever is late, so an answer never waits for a worker held up by a lock, a hung disk or
// anything else. The waiting answers stay with the units that owe them (the registration writer,
// the health probe); scan asks each of them, under its own lock.
class AnswerWatchdog
{
public:
    using Clock = std::chrono::steady_clock;
    // Refuses every answer due by now and tells when the next one falls due (max() when none
    // waits). Called on the watchdog's thread without the watchdog's lock.
    using Scan = std::function<Clock::time_point(Clock::time_point now)>;

    explicit AnswerWatchdog(Scan scan);
    AnswerWatchdog(const AnswerWatchdog &) = delete;
    AnswerWatchdog &operator=(const AnswerWatchdog &) = delete;

    void Start();
    // Ends the thread once it has finished the scan under way: call it after every unit that
    // answers has ended, so what they finished on the way out kept its deadlines.
    void Stop();

    // Wakes the watchdog when deadline is before the time it sleeps until. May be called under
    // the lock of the unit that owes the answer (that lock is then taken before the watchdog's,
    // never after: scan runs without it).
    void Watch(Clock::time_point deadline);

    // For a scan: adds the replies of work under way that are unanswered at now to late, and
    // returns the first deadline of the others, or next when that comes first.
    static Clock::time_point CollectLate(const std::vector<std::shared_ptr<Reply>> &underWay,
                                         Clock::time_point now,
                                         std::vector<std::shared_ptr<Reply>> &late,
                                         Clock::time_point next);

private:
    void Loop();

    Scan m_scan;
    std::mutex m_mutex;
    std::condition_variable m_changed; // the watchdog waits here
    // When the watchdog wakes next; max() while nothing waits for an answer.
    Clock::time_point m_until = Clock::time_point::max();
    // The first deadline told since the scan under way began: the scan may have missed it.
    Clock::time_point m_toldDuringScan = Clock::time_point::max();
    UnitThread m_thread {m_mutex, m_changed};
};
