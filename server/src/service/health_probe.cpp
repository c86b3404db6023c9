/*
 * Answers queued checks with the outcome of a trial write. Check queues a reply, and Loop copies
 * the queue, probes without the lock and answers the copies. RefuseLate may reach the same reply
 * first, and Reply::Give lets only one of them through. The queue is guarded by m_mutex.
 */
#include "service/health_probe.h"

#include "storage/storage.h"

#include "base/log.h"

HealthProbe::HealthProbe(Storage &storage, AnswerWatchdog &watchdog,
                         std::chrono::milliseconds timeout)
    : m_storage(storage)
    , m_watchdog(watchdog)
    , m_timeout(timeout)
{
}

void HealthProbe::Start()
{
    m_thread.Start([this] { Loop(); });
}

void HealthProbe::RequestStop()
{
    m_thread.RequestStop();
}

void HealthProbe::Join()
{
    m_thread.Join();
}

void HealthProbe::Check(std::function<void(bool ok)> done)
{
    auto reply = std::make_shared<Reply>();
    reply->done = std::move(done);
    {
        std::lock_guard lock(m_mutex);
        reply->deadline = std::chrono::steady_clock::now() + m_timeout;
        // Told while m_mutex is held: a scan woken by this blocks in RefuseLate until the check is
        // queued, so it cannot miss it.
        m_watchdog.Watch(reply->deadline);
        m_checks.push_back(std::move(reply));
    }
    m_wanted.notify_one();
}

AnswerWatchdog::Clock::time_point HealthProbe::RefuseLate(AnswerWatchdog::Clock::time_point now)
{
    std::vector<std::shared_ptr<Reply>> late;
    AnswerWatchdog::Clock::time_point next;
    {
        std::lock_guard lock(m_mutex);
        // What is being probed may end either way; its answer cannot wait for that.
        next = AnswerWatchdog::CollectLate(m_checks, now, late,
                                           AnswerWatchdog::Clock::time_point::max());
        // Uses the same now as CollectLate, so every unanswered reply dropped here is in late.
        // Loop's own copy keeps a reply alive if its probe is still running.
        std::erase_if(m_checks, [now](const auto &r) { return r->given || r->deadline <= now; });
    }
    // Given after the lock is released: a done that called Check would otherwise lock m_mutex
    // twice.
    for (const auto &reply : late)
        reply->Give(false);
    return next;
}

void HealthProbe::RefuseWaiting()
{
    std::vector<std::shared_ptr<Reply>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_checks);
    }
    for (const auto &reply : left)
        reply->Give(false);
}

void HealthProbe::Loop()
{
    bool failing = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wanted.wait(lock, [this] { return m_thread.Stopping() || !m_checks.empty(); });
        // Checks still queued at a stop stay there for RefuseWaiting.
        if (m_thread.Stopping())
            return;
        // Checks that come while this probe runs wait for the next: this one may have begun
        // before whatever they were asked about.
        const std::vector<std::shared_ptr<Reply>> checks = m_checks;
        lock.unlock();
        bool storable = true;
        try {
            m_storage.ProbeWrite(m_timeout);
        } catch (const std::exception &e) {
            storable = false;
            // Logged once per run of failures: of fail, fail, success, the first logs the error
            // and the last the recovery.
            if (!failing)
                Log(Severity::Error, std::string("registrations cannot be stored: ") + e.what());
        }
        if (storable && failing)
            Log(Severity::Info, "registrations can be stored again");
        failing = !storable;
        for (const auto &reply : checks)
            reply->Give(storable);
        lock.lock();
        // Checks queued during the probe are still unanswered and stay, so the next wait ends at
        // once.
        std::erase_if(m_checks, [](const auto &r) { return r->given.load(); });
    }
}
