#include "model/ranking_order.h"

#include <tuple>

std::vector<int64_t> RanksOf(const RankingSlice &slice)
{
    return AssignRanks(slice.entries, slice.offset, slice.aboveFirst,
                       [](const StoredEntry &e) { return e.registration.points; });
}

bool RanksBefore(uint32_t pointsA, int64_t registeredA, int64_t idA, uint32_t pointsB,
                 int64_t registeredB, int64_t idB)
{
    return std::tuple(pointsB, registeredA, idA) < std::tuple(pointsA, registeredB, idB);
}
