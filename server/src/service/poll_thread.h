#pragma once

#include "service/unit_thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// A thread that calls poll every interval until stopped, telling the log of the first failure of
// a run and of the first success after it. The top copy's poller and the name indexer each run
// one, so that the copy of the top never waits for a build of the index.
class PollThread
{
public:
    PollThread() = default;
    PollThread(const PollThread &) = delete;
    PollThread &operator=(const PollThread &) = delete;

    // onFailure is called on every failure, before the log hears of it.
    void Start(std::chrono::milliseconds interval, std::function<void()> poll,
               std::function<void()> onFailure);
    // Ends the thread after the poll under way, without waiting for it; Join waits.
    void RequestStop();
    void Join();

private:
    void Loop(std::chrono::milliseconds interval, const std::function<void()> &poll,
              const std::function<void()> &onFailure);

    std::mutex m_mutex;
    std::condition_variable m_stopChanged; // the poller waits here
    UnitThread m_thread {m_mutex, m_stopChanged};
};
