/*
 * Alternates on one thread between a scan, which refuses late answers and returns the next
 * deadline, and a sleep until that deadline. Watch cuts the sleep short from other threads,
 * through two deadlines kept under m_mutex. CollectLate only sorts replies for a scan; its caller
 * gives the refusals.
 */
#include "service/answer_watchdog.h"

#include <algorithm>

AnswerWatchdog::AnswerWatchdog(Scan scan)
    : m_scan(std::move(scan))
{
}

void AnswerWatchdog::Start()
{
    m_thread.Start([this] { Loop(); });
}

void AnswerWatchdog::Stop()
{
    m_thread.RequestStop();
    m_thread.Join();
}

void AnswerWatchdog::Watch(Clock::time_point deadline)
{
    std::lock_guard lock(m_mutex);
    // Recorded even when nobody needs waking: Loop overwrites m_until after a scan, and this
    // deadline would be lost with it.
    m_toldDuringScan = std::min(m_toldDuringScan, deadline);
    if (deadline < m_until) {
        m_until = deadline;
        m_changed.notify_one();
    }
}

AnswerWatchdog::Clock::time_point
AnswerWatchdog::CollectLate(const std::vector<std::shared_ptr<Reply>> &underWay,
                            Clock::time_point now, std::vector<std::shared_ptr<Reply>> &late,
                            Clock::time_point next)
{
    for (const auto &reply : underWay) {
        if (reply->given)
            continue;
        if (reply->deadline <= now)
            late.push_back(reply);
        else
            next = std::min(next, reply->deadline);
    }
    return next;
}

void AnswerWatchdog::Loop()
{
    std::unique_lock lock(m_mutex);
    while (!m_thread.Stopping()) {
        m_toldDuringScan = Clock::time_point::max();
        lock.unlock();
        const Clock::time_point next = m_scan(Clock::now());
        lock.lock();
        // A deadline told while the scan ran would otherwise wake nobody: the scan may have
        // looked before it came, and nobody was waiting for the notice.
        m_until = std::min(next, m_toldDuringScan);
        // A stop requested while the scan ran unlocked must be seen here, before a wait that may
        // have no deadline.
        if (m_thread.Stopping())
            break;
        if (m_until == Clock::time_point::max())
            m_changed.wait(lock);
        else
            m_changed.wait_until(lock, m_until);
    }
}
