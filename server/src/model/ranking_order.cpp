/*
 * Applies the ranking's rules to stored entries: shared ranks for a slice, and the order as a
 * comparison of keys.
 */
#include "model/ranking_order.h"

#include <tuple>

std::vector<int64_t> RanksOf(const RankingSlice &slice)
{
    return AssignRanks(slice.entries, slice.offset, slice.aboveFirst,
                       [](const StoredEntry &e) { return e.registration.points; });
}

bool RanksBefore(const RankingKey &a, const RankingKey &b)
{
    // Points are swapped between the sides: more points come first, while time and id ascend.
    return std::tuple(b.points, a.registeredAtMs, a.id)
        < std::tuple(a.points, b.registeredAtMs, b.id);
}

RankingKey KeyOf(const StoredEntry &entry)
{
    return {entry.registration.points, entry.registeredAtMs, entry.id};
}
