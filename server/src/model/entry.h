#pragma once

#include "model/registration.h"

#include <cstdint>
#include <string>
#include <vector>

// The ranking's entries and what is read of them, as plain data: what the storage gives and the
// service, the pages and the API take.

struct NewEntry
{
    Registration registration;
    int64_t registeredAtMs = 0; // Unix time, UTC
};

struct StoredEntry
{
    int64_t id = 0;
    Registration registration;
    int64_t registeredAtMs = 0;
    bool hidden = false;
};

// A piece of the ranking as one consistent read: the entries in ranking order starting at offset,
// with what is needed to give them their ranks.
struct RankingSlice
{
    uint64_t version = 0; // the change counter the read saw
    int64_t visible = 0; // visible entries in all
    int64_t offset = 0; // index of entries[0] in the ranking
    int64_t aboveFirst = 0; // visible entries with more points than entries[0]
    std::vector<StoredEntry> entries;
};

// An entry's place in the ranking order.
struct RankingKey
{
    uint32_t points = 0;
    int64_t registeredAtMs = 0;
    int64_t id = 0;
};

// Entries in ranking order, each with its rank in the whole ranking, read by a seek on the
// ranking key rather than at an offset (which is not known).
struct KeyedEntries
{
    int64_t visible = 0; // visible entries in all
    std::vector<StoredEntry> entries;
    std::vector<int64_t> ranks; // ranks[i] is the rank of entries[i]
};

// Visible entries whose name holds some text, in ranking order, each with its overall rank.
struct NameMatches
{
    int64_t total = 0; // matches in all
    std::vector<StoredEntry> entries; // from the offset asked for
    std::vector<int64_t> ranks; // ranks[i] is the rank of entries[i] in the whole ranking
};

// Entries in all and hidden ones among them.
struct EntryCounts
{
    int64_t total = 0;
    int64_t hidden = 0;
    bool operator==(const EntryCounts &) const = default;
};

// Visible entries with one points value.
struct PointsCount
{
    uint32_t points = 0;
    int64_t count = 0;
};

// What the ranking's figures are built from, read from one snapshot.
// The change counter and the entry counts, read with whatever else the snapshot holds.
struct FiguresCounts
{
    uint64_t version = 0;
    int64_t visible = 0;
    int64_t hidden = 0;
    // The sum of the hidden entries' ids: one entry hidden and another restored leave the
    // counts as they were, but not this.
    int64_t hiddenIdSum = 0;
};

struct FiguresRead : FiguresCounts
{
    int64_t lastId = 0; // the highest id of any entry, hidden ones too (0: none)
    std::vector<PointsCount> all; // over the whole ranking, most points first
    std::vector<std::vector<PointsCount>> periods; // periods[i]: registered in [bounds i, i + 1)
    // The earliest visible entry of each points value there is, most points first.
    std::vector<StoredEntry> firsts;
};

// What came after an entry id, read from one snapshot.
struct FiguresAfter : FiguresCounts
{
    std::vector<StoredEntry> entries; // hidden ones too, in id order
    bool more = false; // more entries than asked for came after the id
};

// The visible entries of one exact name, oldest first.
struct NamedEntries
{
    uint64_t version = 0;
    std::vector<StoredEntry> entries;
};
