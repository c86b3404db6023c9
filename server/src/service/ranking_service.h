#pragma once

#include "model/entry.h"
#include "model/name_search.h"
#include "model/registration.h"
#include "service/answer_watchdog.h"
#include "service/health_probe.h"
#include "service/name_indexer.h"
#include "service/ranking_figures.h"
#include "service/registration_writer.h"
#include "service/top_copy.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Storage;

// The ranking behind the three endpoints.
//
// Rows come from an in-memory copy of the top kMaxRowIndex + 1 entries with their bodies already
// written, so a row costs the same with a hundred entries as with a million. The copy follows
// this process's own registrations at once and anybody else's changes (the operator command,
// another server on the same PostgreSQL) within one poll of the change counter.
//
// Registrations go to one writer thread that commits everything waiting in one transaction: while
// one batch is being flushed to disk the next one gathers, so the disk's flush rate does not cap
// the registration rate. A watchdog thread answers every registration that reaches its time limit
// unanswered, so the answer never waits for a writer held up by a lock, a hung disk or anything
// else.
//
// Each thread is a unit of its own (TopCopy and its poller, RegistrationWriter, AnswerWatchdog,
// NameIndexer, HealthProbe); the service builds them, starts them, stops them in order and
// answers through them.
class RankingService
{
public:
    struct Options
    {
        std::chrono::milliseconds pollInterval {250};
        std::size_t maxBatch = 256;
        // A registration not stored this long after it arrived is refused, whatever holds the
        // writer up: the player hears "try again" instead of waiting. One refused while its batch
        // is being committed may still be stored once the commit ends.
        std::chrono::milliseconds registrationTimeout {5000};
        // Entries read at a time to build the index of names: what a build holds besides it.
        std::size_t indexSlice = 4096;
        // How long CheckStorable may take before it says no.
        std::chrono::milliseconds healthTimeout {2000};
        // Told, on the writer thread, of every batch committed: its size and how long it took.
        std::function<void(std::size_t batchSize, std::chrono::nanoseconds took)> onCommit;
    };
    // Called once, on the writer's or the watchdog's thread, when the registration is durable
    // (true) or has failed or run out of time (false).
    using Done = std::function<void(bool stored)>;

    RankingService(std::unique_ptr<Storage> storage, Options options);
    // Opens the store the service runs on: for an owner that hands the service its database but
    // never uses it itself.
    using StorageOpener = std::function<std::unique_ptr<Storage>()>;
    RankingService(const StorageOpener &openStorage, Options options);
    // Finishes every registration already queued, then stops.
    ~RankingService();
    RankingService(const RankingService &) = delete;
    RankingService &operator=(const RankingService &) = delete;

    // The body of row index (0 is the top): "rank TAB name TAB points" in CP932, empty past the
    // end. index is at most kMaxRowIndex.
    std::string RowBody(int index) const;

    void Register(Registration registration, Done done);

    // Tells done (true: yes) within healthTimeout whether a registration could be stored now, by
    // a write that changes nothing committed through the writer's connection (Storage::
    // ProbeWrite). One probe runs at a time; checks that come meanwhile take the next one's
    // answer, and are refused at their time limit while a probe hangs.
    void CheckStorable(Done done);

    // The entries in the database (hidden ones included) and the hidden ones, as the copy of the
    // top knows them: no database read, within a poll of any change.
    EntryCounts CountsFromCopy() const;

    // For the page: a consistent slice of the ranking, from the copy when it holds the whole
    // slice (the first pages: no database read, no wait behind deep pages), else nullopt.
    std::optional<RankingSlice> SliceFromCopy(int64_t offset, int64_t limit) const;
    // The same straight from the database, for any offset: by a seek to a known entry when one
    // is known for this ranking as it stands (the first entry of the same page read before, the
    // last of the page before it, or the copy's entry just before), else by counting entries.
    RankingSlice Slice(int64_t offset, int64_t limit);
    // The ranking of the entries registered in period (the one that holds now), read from the
    // database as Slice is.
    RankingSlice PeriodSlice(Period period, std::time_t now, int64_t offset, int64_t limit);

    // Storage::FindByName's answer, from an index of every visible name in memory when that
    // stands at the database's change counter (the page's rows are then read by id), else from
    // the database. The index is rebuilt within a poll or so of a change: a build reads the whole
    // ranking, so it follows a stream of registrations at its own pace, not every batch.
    NameMatches FindByName(const std::string &part, int64_t offset, int64_t limit);
    // The index of names when it stands at the database's change counter, which is when
    // FindByName answers from it; null while it is first built or rebuilt after a change.
    std::shared_ptr<const NameIndex> CurrentNameIndex();

    // The points of every entry of period, as figures kept in memory (see RankingFigures): no
    // database read. Within a poll of any change another process makes, at once for this one's.
    PointsHistogram Histogram(Period period) const;
    PointsHistogram Histogram(Period period, std::time_t now) const;
    // Every visible registration of exactly this name, read through the database's index of
    // names; nullopt when there is none. The best's rank comes from the figures. registrations
    // holds count of them, oldest first, ending skipNewest before the newest.
    std::optional<PlayerHistory> Player(std::string_view exactNameCp932, int64_t skipNewest = 0,
                                        std::size_t count = kMaxPlayerRegistrations);

    // The visible entries after key in ranking order (a cursor: the last entry a client saw), at
    // most limit, by a seek that costs the same at any depth; ranks from the figures.
    KeyedEntries After(const RankingKey &key, int64_t limit);
    // The same within period (the one that holds now), with ranks and visible within it.
    KeyedEntries After(Period period, std::time_t now, const RankingKey &key, int64_t limit);
    // Each name's best entry once, in ranking order after after (from the top when none), at most
    // limit, with its rank in the whole ranking: the ranking by player.
    KeyedEntries BestOfEach(const std::optional<RankingKey> &after, int64_t limit);
    struct Neighbours
    {
        KeyedEntries above, below;
        Standing standing; // where the points stand, or the entry's rank among the period's
        std::optional<StoredEntry> entry; // the one asked for, when around an entry
    };
    // Around a points value in period (the one that holds now): the before nearest entries with
    // more points (best first) and the after first ones with as many or fewer, each by a seek.
    Neighbours AroundPoints(Period period, std::time_t now, uint32_t points, int64_t before,
                            int64_t after);
    // Around the visible entry with id in period: the before entries just above it and the after
    // just below; nullopt when there is none, or it was not registered in the period.
    std::optional<Neighbours> AroundEntry(Period period, std::time_t now, int64_t id,
                                          int64_t before, int64_t after);
    // The top score's rises, oldest first, from the figures.
    std::vector<RecordStep> Records() const;

    // Ends every wait of the service on the database at once (Storage::Interrupter), for a stop
    // that cannot wait for a database that does not answer; empty when the backend cannot.
    std::function<void()> Interrupter();

private:
    // entries with their ranks from the figures.
    KeyedEntries Ranked(std::vector<StoredEntry> entries) const;
    // The same within the period of histogram.
    static KeyedEntries Ranked(std::vector<StoredEntry> entries, const PointsHistogram &histogram);
    // The entries after key (from it when inclusive), or the limit before it, within the period
    // of histogram (the whole ranking for all time).
    std::vector<StoredEntry> SeekAfter(const PointsHistogram &histogram, const RankingKey &key,
                                       bool inclusive, int64_t limit);
    std::vector<StoredEntry> SeekBefore(const PointsHistogram &histogram, const RankingKey &key,
                                        int64_t limit);
    Neighbours Around(const PointsHistogram &histogram, const RankingKey &key, bool inclusive,
                      int64_t before, int64_t after);

    std::unique_ptr<Storage> m_storage;
    Options m_options;
    RankingFigures m_figures;
    TopCopy m_copy;
    // Before the writer and the prober, which tell it their deadlines; it asks them for what is
    // late only once started, after they are built.
    AnswerWatchdog m_watchdog;
    RegistrationWriter m_writer;
    NameIndexer m_indexer;
    HealthProbe m_prober;
};