#pragma once

#include "model/entry.h"

#include <cstdint>
#include <vector>

// The ranks of consecutive entries of the ranking, the first at index offset with aboveFirst
// entries holding more points than it: equal points share a rank, and the next different points
// take their place in the order (1, 1, 3). The one rule the rows and the page both use.
template<typename Entries, typename PointsOf>
std::vector<int64_t> AssignRanks(const Entries &entries, int64_t offset, int64_t aboveFirst,
                                 PointsOf pointsOf)
{
    std::vector<int64_t> ranks;
    ranks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == 0)
            ranks.push_back(aboveFirst + 1);
        else if (pointsOf(entries[i]) == pointsOf(entries[i - 1]))
            ranks.push_back(ranks.back());
        else // every entry with more points lies before this one
            ranks.push_back(offset + static_cast<int64_t>(i) + 1);
    }
    return ranks;
}

// The overall ranks of entries in ranking order, given the number of visible entries with more
// points than low and at most high: equal points share a rank, and the counts go down from one
// number to the next, so the entries above the last are walked once in all, not once a number.
template<typename CountBetween>
std::vector<int64_t> OverallRanks(const std::vector<StoredEntry> &entries,
                                  CountBetween countBetween)
{
    std::vector<int64_t> ranks;
    ranks.reserve(entries.size());
    int64_t above = 0;
    int64_t high = INT32_MAX;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const uint32_t points = entries[i].registration.points;
        if (i == 0 || points != entries[i - 1].registration.points) {
            above += countBetween(static_cast<int64_t>(points), high);
            high = points;
        }
        ranks.push_back(above + 1);
    }
    return ranks;
}

std::vector<int64_t> RanksOf(const RankingSlice &slice);

// The order itself: points descending, then the earlier registration, then the lower id.
bool RanksBefore(const RankingKey &a, const RankingKey &b);
RankingKey KeyOf(const StoredEntry &entry);
