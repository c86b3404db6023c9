#pragma once

#include "storage/storage.h"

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

std::vector<int64_t> RanksOf(const RankingSlice &slice);

// The order itself: points descending, then the earlier registration, then the lower id.
bool RanksBefore(uint32_t pointsA, int64_t registeredA, int64_t idA, uint32_t pointsB,
                 int64_t registeredB, int64_t idB);
