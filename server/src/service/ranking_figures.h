#pragma once

#include "model/figures.h"

#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// The counts behind the histogram and the records, kept in memory and current as registrations
// arrive: a count for every points value over the whole ranking and for every local day since the
// earlier of this week's Monday and this month's first, and the earliest entry of every points
// value. A picture then costs a few hundred additions, whatever the size of the ranking.
//
// This process's own batches are added as they commit. Anything else (another server's
// registrations, the operator's hide and restore, a copy) is found by CatchUp, which reads the
// entries with ids above the highest known and checks the counts against the database's; when
// they disagree (an entry was hidden, restored or taken away) it reads everything again, grouped
// by points in the database.
class Storage;

class RankingFigures
{
public:
    // Entries read by CatchUp before it reads everything again instead.
    static constexpr int64_t kMaxCatchUp = 10000;

    // Reads everything from storage, with days counted from the periods that hold now.
    void Rebuild(Storage &storage, std::time_t now);
    // Brings the figures to the database's change counter; a rebuild when they were never built.
    void CatchUp(Storage &storage, std::time_t now);
    // A batch this process committed, which moved the change counter to version. Ignored unless
    // the figures stood at the counter just before: CatchUp then reads it from the database.
    void Add(uint64_t version, const std::vector<NewEntry> &entries,
             const std::vector<int64_t> &ids);

    bool Built() const;
    uint64_t Version() const;
    // The histogram of period as of now.
    PointsHistogram Histogram(Period period, std::time_t now) const;
    // The top score's rises, oldest first.
    std::vector<RecordStep> Records() const;
    // The rank an entry with points has in the whole ranking.
    int64_t RankOf(uint32_t points) const;

private:
    using Counts = std::array<int64_t, kPointsSlots>;
    struct State
    {
        bool built = false;
        uint64_t version = 0;
        int64_t visible = 0;
        int64_t hidden = 0;
        int64_t hiddenIdSum = 0;
        int64_t lastId = 0;
        Counts all {};
        int64_t since = 0; // the first day kept (Unix ms of its local midnight)
        std::map<int64_t, Counts> days; // by local midnight
        std::array<std::optional<RecordStep>, kPointsSlots> firsts;
    };

    // Counts a visible entry in.
    static void Count(State &state, uint32_t points, int64_t registeredAtMs, int64_t id,
                      const std::string &name);
    // Replaces the state with read, unless an Add already took it further.
    void Publish(State read);

    mutable std::mutex m_mutex; // guards m_state: updates are a few additions, reads a few hundred
    State m_state;
};

// Unix ms of the local midnight that begins the day of ms.
int64_t LocalDayStart(int64_t ms);
