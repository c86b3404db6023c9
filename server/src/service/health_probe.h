#pragma once

#include "service/answer_watchdog.h"
#include "service/unit_thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Storage;

// Answers whether a registration could be stored now, by a write that changes nothing committed
// through the writer's connection (Storage::ProbeWrite), on a thread of its own. One probe runs
// at a time; checks that come meanwhile take the next one's answer, and the watchdog refuses them
// at their time limit while a probe hangs.
class HealthProbe
{
public:
    HealthProbe(Storage &storage, AnswerWatchdog &watchdog, std::chrono::milliseconds timeout);
    HealthProbe(const HealthProbe &) = delete;
    HealthProbe &operator=(const HealthProbe &) = delete;

    void Start();
    // Ends the thread after the probe under way, without waiting for it; Join waits.
    void RequestStop();
    void Join();

    // Tells done (true: yes) within the time limit.
    void Check(std::function<void(bool ok)> done);
    // For the watchdog: refuses the checks past their time limit, and tells when the next is due.
    AnswerWatchdog::Clock::time_point RefuseLate(AnswerWatchdog::Clock::time_point now);
    // Refuses every check still waiting: once the thread and the watchdog have ended.
    void RefuseWaiting();

private:
    void Loop();

    Storage &m_storage;
    AnswerWatchdog &m_watchdog;
    const std::chrono::milliseconds m_timeout;

    std::mutex m_mutex;
    std::condition_variable m_wanted; // the prober waits here
    std::vector<std::shared_ptr<Reply>> m_checks; // waiting for a probe
    UnitThread m_thread {m_mutex, m_wanted};
};
