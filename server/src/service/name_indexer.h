#pragma once

#include "model/name_search.h"
#include "service/poll_thread.h"
#include "service/ranking_figures.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class Storage;

// An index of every visible name in memory, rebuilt on a thread of its own within a poll or so of
// a change: a build reads the whole ranking, so it follows a stream of registrations at its own
// pace, not every batch. The figures catch up with other processes' changes on the same thread,
// at the same pace.
class NameIndexer
{
public:
    // slice: entries read at a time by a build, what a build holds besides the index.
    NameIndexer(Storage &storage, RankingFigures &figures, std::size_t slice);
    NameIndexer(const NameIndexer &) = delete;
    NameIndexer &operator=(const NameIndexer &) = delete;

    // onFailure is told of every poll that failed to read the database.
    void Start(std::chrono::milliseconds interval, std::function<void()> onFailure);
    void RequestStop();
    void Join();

    // Storage::FindByName's answer, from the index when it stands at the database's change
    // counter (the page's rows are then read by id), else from the database.
    NameMatches Find(const std::string &part, int64_t offset, int64_t limit);
    // The index when it stands at the database's change counter; null while it is first built or
    // rebuilt after a change.
    std::shared_ptr<const NameIndex> Current();

private:
    void Refresh();

    Storage &m_storage;
    RankingFigures &m_figures;
    const std::size_t m_slice;

    std::mutex m_mutex; // guards m_index (the pointer)
    std::shared_ptr<const NameIndex> m_index; // null until first built

    PollThread m_poller;
};
