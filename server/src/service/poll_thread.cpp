/*
 * Calls a function again and again on a thread of its own, sleeping on a condition variable
 * between calls. The first call comes one interval after the start, and each later wait begins
 * only when the call before it has ended.
 */
#include "service/poll_thread.h"

#include "base/log.h"

#include <exception>
#include <string>

void PollThread::Start(std::chrono::milliseconds interval, std::function<void()> poll,
                       std::function<void()> onFailure)
{
    m_thread.Start([this, interval, poll = std::move(poll), onFailure = std::move(onFailure)] {
        Loop(interval, poll, onFailure);
    });
}

void PollThread::RequestStop()
{
    m_thread.RequestStop();
}

void PollThread::Join()
{
    m_thread.Join();
}

void PollThread::Loop(std::chrono::milliseconds interval, const std::function<void()> &poll,
                      const std::function<void()> &onFailure)
{
    bool failing = false;
    std::unique_lock lock(m_mutex);
    while (!m_stopChanged.wait_for(lock, interval, [this] { return m_thread.Stopping(); })) {
        // Unlocked while polling, so that a long poll does not hold the mutex; the wait needs it
        // held again.
        lock.unlock();
        try {
            poll();
            if (failing)
                Log(Severity::Info, "the ranking can be read again");
            failing = false;
        } catch (const std::exception &e) {
            onFailure();
            if (!failing)
                Log(Severity::Error, std::string("cannot read the ranking: ") + e.what());
            failing = true;
        }
        lock.lock();
    }
}
