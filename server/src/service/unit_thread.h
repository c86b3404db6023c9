#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The thread of one of the service's units and the flag that ends it. The flag lives under the
// unit's own lock and the stop wakes the unit's own condition, so that the unit's wait for work
// and its wait for the stop are one wait. Declared after what the thread uses, so that it is
// joined before that goes.
class UnitThread
{
public:
    UnitThread(std::mutex &mutex, std::condition_variable &wake);
    ~UnitThread();
    UnitThread(const UnitThread &) = delete;
    UnitThread &operator=(const UnitThread &) = delete;

    void Start(std::function<void()> body);
    // Raises the flag and wakes the thread, without waiting for it; Join waits.
    void RequestStop();
    void Join();
    // Under the unit's lock.
    bool Stopping() const { return m_stopping; }

private:
    std::mutex &m_mutex;
    std::condition_variable &m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
