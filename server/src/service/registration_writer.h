#pragma once

#include "model/entry.h"
#include "model/registration.h"
#include "service/answer_watchdog.h"
#include "service/ranking_figures.h"
#include "service/top_copy.h"
#include "service/unit_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Storage;

// Registrations go to one writer thread that commits everything waiting in one transaction: while
// one batch is being flushed to disk the next one gathers, so the disk's flush rate does not cap
// the registration rate. With a store that flushes apart from its commits (Storage::FlushesApart),
// a second thread flushes and answers each batch while the writer commits the next, and a third
// does what the store does beside its writes (Storage::TidyUp). The watchdog refuses, through
// RefuseLate, every registration that reaches its time limit unanswered: queued, being committed or
// being flushed.
class RegistrationWriter
{
public:
    struct Options
    {
        std::size_t maxBatch = 256;
        std::chrono::milliseconds timeout {5000};
        // Told of every batch stored: its size and how long it took to be durable.
        std::function<void(std::size_t batchSize, std::chrono::nanoseconds took)> onCommit;
    };

    // Each batch committed goes into copy and figures before its registrations are answered.
    RegistrationWriter(Storage &storage, TopCopy &copy, RankingFigures &figures,
                       AnswerWatchdog &watchdog, Options options);
    RegistrationWriter(const RegistrationWriter &) = delete;
    RegistrationWriter &operator=(const RegistrationWriter &) = delete;

    void Start();
    // The thread ends once it has finished every registration already queued; Join waits.
    void RequestStop();
    void Join();

    // Tells done, once, whether the registration is durable.
    void Register(Registration registration, std::function<void(bool stored)> done);
    // For the watchdog: refuses what is past its deadline, and tells when the next is due.
    AnswerWatchdog::Clock::time_point RefuseLate(AnswerWatchdog::Clock::time_point now);

private:
    struct Pending
    {
        NewEntry entry;
        std::shared_ptr<Reply> reply;
    };
    // Registrations refused one after another are one episode for the log: a line when the first
    // is refused, saying why, and one when a registration is stored again, with how many were
    // refused meanwhile. A database that is away for a while must not cost a line a registration.
    class RefusalLog
    {
    public:
        // Of count answers given, refused ones; line is logged when they begin an episode.
        void Refused(std::size_t count, const std::string &line);
        void Stored();

    private:
        std::mutex m_mutex;
        bool m_open = false;
        std::size_t m_refused = 0;
        std::chrono::steady_clock::time_point m_since;
    };

    // A batch committed, waiting for its flush.
    struct Committed
    {
        std::vector<Pending> batch;
        std::chrono::steady_clock::time_point started;
    };

    void Loop();
    void FlushLoop();
    void TidyLoop();
    // Moves what waits in the queue into batch, up to the batch size; true when something is
    // there, false once stopping with nothing left.
    bool Gather(std::vector<Pending> &batch, bool wait);
    void Store(std::vector<Pending> &batch);
    // Answers what in batch still waits for its answer, stored or not (failure says why not).
    void Answer(const std::vector<Pending> &batch, bool stored, const std::string &failure,
                std::chrono::steady_clock::time_point started);

    Storage &m_storage;
    TopCopy &m_copy;
    RankingFigures &m_figures;
    AnswerWatchdog &m_watchdog;
    const Options m_options;
    const bool m_flushesApart;
    RefusalLog m_refusals;

    // Taken before the watchdog's lock when a deadline is told, never after.
    std::mutex m_mutex;
    std::condition_variable m_queueChanged; // the writer waits here
    std::deque<Pending> m_queue;
    std::vector<std::shared_ptr<Reply>> m_storing; // the writer's batch, being committed
    // Batches committed that the flusher has not taken yet (one at most: see Gather), and the
    // answers owed for every batch committed and not yet answered, oldest first.
    std::vector<Committed> m_committed;
    std::vector<std::shared_ptr<Reply>> m_flushing;
    std::condition_variable m_committedChanged; // the flusher waits here
    bool m_committedSinceTidy = false;
    std::condition_variable m_tidyChanged; // the tidier waits here
    // The batch answered last, for the wait that lets its clients' next registrations share the
    // next flush (the writer thread's own; where flushes are not apart from commits).
    std::size_t m_lastAnswered = 0;
    std::size_t m_queuedAtAnswer = 0; // what had come while it was being committed
    std::chrono::steady_clock::time_point m_answeredAt;
    std::chrono::nanoseconds m_lastCommit {0};
    // The flusher and the tidier stop after the writer, once what it committed is answered.
    UnitThread m_flusher {m_mutex, m_committedChanged};
    UnitThread m_tidier {m_mutex, m_tidyChanged};
    UnitThread m_thread {m_mutex, m_queueChanged};
};
