#pragma once

#include "model/entry.h"
#include "model/period.h"

#include <cstdint>
#include <string>
#include <vector>

// The figures behind the pictures of the ranking page and the API: plain data, drawn elsewhere.
// Points are whole tens from 0 to kMaxPoints, so a count for every points value is a small fixed
// array, which the server keeps current as registrations arrive instead of reading the entries.

// Points values are whole tens: slot i of a count per points value is points i * kPointsStep.
inline constexpr uint32_t kPointsStep = 10;
inline constexpr std::size_t kPointsSlots = kMaxPoints / kPointsStep + 1;
// Points a bar of the histogram spans: 0-90, 100-190, ..., 2300-2340.
inline constexpr uint32_t kBucketWidth = 100;

// Entries with points from low to high, both included.
struct PointsBucket
{
    uint32_t low = 0;
    uint32_t high = 0;
    int64_t count = 0;
};

// Where a points value stands among the entries of a period.
struct Standing
{
    int64_t rank = 0; // 1 + entries with more points: equal points share a rank, as on the page
    int64_t total = 0; // entries of the period
    // rank / total as a percentage, "top N %": 100 * rank / total, 0 when there is no entry.
    double topPercent = 0;
};

struct PointsHistogram
{
    Period period = Period::All;
    uint64_t version = 0; // the change counter the figures stand at
    int64_t fromMs = 0, toMs = 0; // registered in [fromMs, toMs), Unix ms; all time: 0, 0
    int64_t total = 0; // visible entries of the period
    // byPoints[i]: entries with i * kPointsStep points, exact; kPointsSlots of them.
    std::vector<int64_t> byPoints;
    // The bars, lowest points first, kBucketWidth points each (the last one shorter), from 0 to
    // kMaxPoints whether or not an entry lies there.
    std::vector<PointsBucket> buckets;

    // Where an entry with points would stand in this period (points that are not a whole ten
    // stand below the ten above them).
    Standing StandingOf(uint32_t points) const;
};

// Every registration of one exact name (byte for byte, as stored).
struct PlayerHistory
{
    std::string name; // CP932, as stored
    uint64_t version = 0; // the change counter the read saw
    int64_t count = 0; // visible registrations of the name in all
    // Oldest first: a window of them, by default the latest kMaxPlayerRegistrations.
    std::vector<StoredEntry> registrations;
    int64_t skippedNewest = 0; // registrations newer than the window
    StoredEntry best; // the most points, the earliest of equals: the one that ranks highest
    StoredEntry latest;
    int64_t bestRank = 0; // best's rank in the whole ranking
};
inline constexpr std::size_t kMaxPlayerRegistrations = 1000;

// One rise of the top score: the entry that first held more points than every entry before it.
struct RecordStep
{
    int64_t registeredAtMs = 0;
    uint32_t points = 0;
    int64_t id = 0;
    std::string name; // CP932, as stored
};
