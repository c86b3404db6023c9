/*
 * Starts, signals and joins one thread, whose body must itself watch the flag and return.
 */
#include "service/unit_thread.h"

UnitThread::UnitThread(std::mutex &mutex, std::condition_variable &wake)
    : m_mutex(mutex)
    , m_wake(wake)
{
}

UnitThread::~UnitThread()
{
    RequestStop();
    Join();
}

void UnitThread::Start(std::function<void()> body)
{
    m_thread = std::thread(std::move(body));
}

void UnitThread::RequestStop()
{
    {
        // Without the lock, a waiter between its check and its sleep could miss the wake.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}

void UnitThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}
