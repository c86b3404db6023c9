#include "service/registration_writer.h"

#include "storage/storage.h"

#include "base/log.h"

#include <algorithm>

namespace {

// The longest the writer waits, after answering a batch, for those clients' next registrations
// to arrive before it commits what is there.
constexpr auto kMaxGroupWait = std::chrono::milliseconds(2);

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

RegistrationWriter::RegistrationWriter(Storage &storage, TopCopy &copy, RankingFigures &figures,
                                       AnswerWatchdog &watchdog, Options options)
    : m_storage(storage)
    , m_copy(copy)
    , m_figures(figures)
    , m_watchdog(watchdog)
    , m_options(std::move(options))
    , m_flushesApart(storage.FlushesApart())
{
}

void RegistrationWriter::Start()
{
    if (m_flushesApart) {
        m_flusher.Start([this] { FlushLoop(); });
        m_tidier.Start([this] { TidyLoop(); });
    }
    m_thread.Start([this] { Loop(); });
}

void RegistrationWriter::RequestStop()
{
    m_thread.RequestStop();
}

void RegistrationWriter::Join()
{
    m_thread.Join();
    m_flusher.RequestStop();
    m_tidier.RequestStop();
    m_flusher.Join();
    m_tidier.Join();
}

void RegistrationWriter::Register(Registration registration, std::function<void(bool stored)> done)
{
    auto reply = std::make_shared<Reply>();
    reply->done = std::move(done);
    {
        std::lock_guard lock(m_mutex);
        // Taken under the queue's lock, so registration times follow queue order and the ids,
        // and deadlines queue order too: the queue's front is always the first one due.
        reply->deadline = std::chrono::steady_clock::now() + m_options.timeout;
        m_watchdog.Watch(reply->deadline);
        m_queue.push_back({NewEntry {std::move(registration), NowMs()}, std::move(reply)});
    }
    m_queueChanged.notify_one();
}

AnswerWatchdog::Clock::time_point
RegistrationWriter::RefuseLate(AnswerWatchdog::Clock::time_point now)
{
    using Clock = AnswerWatchdog::Clock;
    std::vector<std::shared_ptr<Reply>> late;
    Clock::time_point next;
    {
        std::lock_guard lock(m_mutex);
        // A waiting registration past its deadline leaves the queue: the writer must not store
        // what was refused.
        while (!m_queue.empty() && m_queue.front().reply->deadline <= now) {
            late.push_back(std::move(m_queue.front().reply));
            m_queue.pop_front();
        }
        // What is being committed may end either way; its answer cannot wait for that.
        next = AnswerWatchdog::CollectLate(m_storing, now, late,
                                           m_queue.empty() ? Clock::time_point::max()
                                                           : m_queue.front().reply->deadline);
        next = AnswerWatchdog::CollectLate(m_flushing, now, late, next);
    }
    std::size_t refused = 0;
    for (const auto &reply : late)
        refused += reply->Give(false);
    m_refusals.Refused(refused,
                       std::to_string(refused) + " registration(s) refused: not stored within "
                           + std::to_string(m_options.timeout.count()) + " ms");
    return next;
}

bool RegistrationWriter::Gather(std::vector<Pending> &batch, bool wait)
{
    std::unique_lock lock(m_mutex);
    if (wait) {
        m_queueChanged.wait(lock, [this] { return m_thread.Stopping() || !m_queue.empty(); });
        // Under a steady load a batch's clients send their next registration a round trip after
        // their answers, when the next commit has already begun with only those that came during
        // the last one: each half of the clients would have a flush of its own. Waiting a little
        // (half a commit at most) for the ones just answered lets them all share one. A lone
        // registration, or one long after the last batch, is never held. Where flushes are apart
        // from commits, a flush covers whatever was committed before it began, and the writer
        // waiting would only leave the disk idle.
        const auto window =
            std::min<std::chrono::steady_clock::duration>(m_lastCommit / 2, kMaxGroupWait);
        if (!m_flushesApart && m_lastAnswered > 1
            && std::chrono::steady_clock::now() - m_answeredAt < window) {
            const std::size_t expected =
                std::min(m_options.maxBatch, m_queuedAtAnswer + m_lastAnswered);
            m_queueChanged.wait_until(lock, m_answeredAt + window, [&] {
                return m_thread.Stopping() || m_queue.size() >= expected;
            });
        }
    }
    // One batch at most waits for its flush beside the one being flushed: a disk whose flush
    // hangs must not leave batch after batch committed, readable and refused at its time limit.
    // What waits in the queue meanwhile is refused there, and never stored.
    m_queueChanged.wait(lock, [this] { return m_committed.empty(); });
    while (!m_queue.empty() && batch.size() < m_options.maxBatch) {
        // In m_storing from the moment it leaves the queue, so the watchdog never loses sight
        // of it.
        m_storing.push_back(m_queue.front().reply);
        batch.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    return !batch.empty();
}

void RegistrationWriter::Loop()
{
    std::vector<Pending> batch;
    while (Gather(batch, true))
        Store(batch);
}

// One flush makes every batch committed before it durable, however many there are by then.
void RegistrationWriter::FlushLoop()
{
    std::vector<Committed> flushing;
    for (;;) {
        std::size_t replies = 0;
        {
            std::unique_lock lock(m_mutex);
            m_committedChanged.wait(
                lock, [this] { return m_flusher.Stopping() || !m_committed.empty(); });
            if (m_committed.empty())
                return;
            flushing.swap(m_committed);
            replies = m_flushing.size();
        }
        m_queueChanged.notify_one();
        bool flushed = true;
        std::string failure;
        try {
            m_storage.Flush();
        } catch (const std::exception &e) {
            // Readable already, but perhaps lost at the next crash: the copy may hold what the
            // database will not.
            flushed = false;
            m_copy.MarkDoubtful();
            failure = std::string("a registration was not stored: ") + e.what();
        }
        for (const Committed &c : flushing)
            Answer(c.batch, flushed, failure, c.started);
        flushing.clear();
        std::lock_guard lock(m_mutex);
        m_flushing.erase(m_flushing.begin(),
                         m_flushing.begin() + static_cast<std::ptrdiff_t>(replies));
    }
}

void RegistrationWriter::TidyLoop()
{
    using Clock = Storage::Clock;
    Clock::time_point next = Clock::time_point::max();
    bool failing = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto woken = [this] {
            return m_tidier.Stopping() || m_committedSinceTidy;
        };
        if (next == Clock::time_point::max())
            m_tidyChanged.wait(lock, woken);
        else
            m_tidyChanged.wait_until(lock, next, woken);
        // The writer has stopped before this thread is told to.
        const bool finishing = m_tidier.Stopping();
        m_committedSinceTidy = false;
        lock.unlock();
        try {
            next = m_storage.TidyUp(finishing);
            if (failing)
                Log(Severity::Info, "the database is tidied up again");
            failing = false;
        } catch (const StorageBusy &) {
            // Another process writes: tried again after its commit, most likely.
            next = Clock::now() + std::chrono::milliseconds(50);
        } catch (const std::exception &e) {
            // Nothing is lost meanwhile: the log grows, reads by name look a little further. A
            // database that is away for a while costs one line, not one a try.
            if (!failing)
                Log(Severity::Warning,
                    std::string("the database could not be tidied up: ") + e.what());
            failing = true;
            next = Clock::now() + std::chrono::seconds(1);
        }
        if (finishing)
            return;
        lock.lock();
    }
}

void RegistrationWriter::Answer(const std::vector<Pending> &batch, bool stored,
                                const std::string &failure,
                                std::chrono::steady_clock::time_point started)
{
    if (stored && m_options.onCommit)
        m_options.onCommit(batch.size(), std::chrono::steady_clock::now() - started);
    std::size_t storedLate = 0, refused = 0;
    for (const Pending &p : batch) {
        const bool given = p.reply->Give(stored);
        storedLate += !given && stored;
        refused += given && !stored;
    }
    if (stored)
        m_refusals.Stored();
    else
        m_refusals.Refused(refused, failure);
    if (storedLate)
        Log(Severity::Warning,
            std::to_string(storedLate)
                + " registration(s) stored after they had been refused: committing them took "
                  "over "
                + std::to_string(m_options.timeout.count()) + " ms");
}

// Stores batch and answers every registration in it that is still waiting for its answer. While
// another process holds the database, the batch waits no longer than its oldest registration may;
// that one is refused, and the rest (with whatever arrived meanwhile) try again.
void RegistrationWriter::Store(std::vector<Pending> &batch)
{
    std::vector<NewEntry> entries;
    std::vector<int64_t> ids;
    std::chrono::steady_clock::time_point started;
    const auto finish = [&] {
        batch.clear();
        std::lock_guard lock(m_mutex);
        m_storing.clear();
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::size_t late = 0;
        // Refused ones (by the watchdog, or here when it has not come round yet) are never
        // stored: only a commit already under way can store one after its refusal.
        std::erase_if(batch, [&](Pending &p) {
            if (p.reply->deadline > now && !p.reply->given)
                return false;
            late += p.reply->Give(false);
            return true;
        });
        m_refusals.Refused(late,
                           std::to_string(late)
                               + " registration(s) refused: the database stayed locked for "
                               + std::to_string(m_options.timeout.count()) + " ms");
        if (batch.empty())
            return finish();
        entries.clear();
        for (const Pending &p : batch)
            entries.push_back(p.entry);
        bool stored = false;
        std::string failure;
        try {
            // Registrations arrive in order, so the first has the least time left.
            m_storage.SetLockWait(
                std::chrono::ceil<std::chrono::milliseconds>(batch.front().reply->deadline - now));
            started = std::chrono::steady_clock::now();
            // A registration refused while its batch waited for the lock (or for anything else
            // short of the commit itself) must not be stored: the batch is tried again without it.
            const auto wanted = [&batch] {
                return std::none_of(batch.begin(), batch.end(),
                                    [](const Pending &p) { return p.reply->given.load(); });
            };
            const uint64_t version = m_flushesApart
                ? m_storage.InsertBatchUnflushed(entries, ids, wanted)
                : m_storage.InsertBatch(entries, ids, wanted);
            stored = true;
            m_lastCommit = std::chrono::steady_clock::now() - started;
            // The new rows are in the copy before anybody hears "OK.".
            m_copy.Merge(version, entries, ids);
            m_figures.Add(version, entries, ids);
        } catch (const StorageBusy &) {
            Gather(batch, false);
            continue;
        } catch (const std::exception &e) {
            // Whether the batch is stored or not, the copy may now lack what the database holds,
            // or the reverse when the commit's end was never heard.
            m_copy.MarkDoubtful();
            if (!stored)
                failure = std::string("a registration was not stored: ") + e.what();
            else
                Log(Severity::Error, std::string("the ranking could not be re-read: ") + e.what());
        }
        if (stored && m_flushesApart) {
            // Answered once flushed, while the next batch is being written.
            {
                std::lock_guard lock(m_mutex);
                m_flushing.insert(m_flushing.end(), m_storing.begin(), m_storing.end());
                m_storing.clear();
                m_committed.push_back({std::move(batch), started});
                m_committedSinceTidy = true;
            }
            batch.clear();
            m_committedChanged.notify_one();
            m_tidyChanged.notify_one();
            return;
        }
        Answer(batch, stored, failure, started);
        m_lastAnswered = stored ? batch.size() : 0;
        m_answeredAt = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_queuedAtAnswer = m_queue.size();
        }
        return finish();
    }
}

void RegistrationWriter::RefusalLog::Refused(std::size_t count, const std::string &line)
{
    if (count == 0)
        return;
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        m_open = true;
        m_refused = 0;
        m_since = std::chrono::steady_clock::now();
        Log(Severity::Warning, line);
    }
    m_refused += count;
}

void RegistrationWriter::RefusalLog::Stored()
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return;
    m_open = false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_since);
    Log(Severity::Info,
        "registrations are stored again, after " + std::to_string(m_refused) + " refused in "
            + std::to_string(took.count() / 1000) + "." + std::to_string(took.count() % 1000 / 100)
            + " s");
}
