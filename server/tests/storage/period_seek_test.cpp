// The seeks by ranking key within a period, against what reading the period by offset gives, on
// each backend, whichever way the backend chooses to walk the period.
#include "model/ranking_order.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

class PeriodSeek : public testing::TestWithParam<Backend>
{
};

std::vector<int64_t> IdsOf(const std::vector<StoredEntry> &entries)
{
    std::vector<int64_t> ids;
    for (const StoredEntry &e : entries)
        ids.push_back(e.id);
    return ids;
}

TEST_P(PeriodSeek, FindsWhatThePeriodReadByOffsetHoldsAroundAnyKey)
{
    TestDatabase database(GetParam());
    auto storage = OpenStorage(database.Address());
    // One in eight inside [1000, 2000), ties of points and of dates, one hidden inside and the
    // entries just outside either end.
    std::vector<NewEntry> entries;
    for (int i = 0; i < 400; ++i) {
        const int64_t at = i % 8 == 0 ? 1000 + i / 3 : (i % 2 ? 999 : 2000 + i % 3);
        entries.push_back(NewEntry {
            {static_cast<uint32_t>(i % 7 * 100), 0, 0, "n" + std::to_string(i), "", ""}, at});
    }
    std::vector<int64_t> ids;
    storage->InsertBatch(entries, ids);
    ASSERT_TRUE(storage->SetHidden(ids[16], true));
    const std::vector<StoredEntry> period = storage->RankedWithin(1000, 2000, 0, 1000).entries;
    ASSERT_EQ(period.size(), 49u);

    const RankingKey top {kMaxPoints + 1, INT64_MIN, INT64_MIN};
    std::vector<RankingKey> starts {top, {300, INT64_MIN, INT64_MIN}, {0, INT64_MAX, INT64_MAX}};
    for (const std::size_t i : {std::size_t {0}, std::size_t {20}, period.size() - 1})
        starts.push_back(KeyOf(period[i]));
    // Counted by the store, or a size as the figures give it: small enough that SQLite sorts the
    // period's dates, or as large as the whole ranking so that it walks the ranking index.
    for (const std::optional<int64_t> size :
         {std::optional<int64_t>(), std::optional<int64_t>(1), std::optional<int64_t>(400)}) {
        for (const RankingKey &start : starts) {
            for (const int64_t limit : {1, 5, 100}) {
                const std::string what = std::to_string(start.points) + "."
                    + std::to_string(start.registeredAtMs) + "." + std::to_string(start.id) + " "
                    + std::to_string(limit) + " " + (size ? std::to_string(*size) : "counted");
                // Where the start lies in the period.
                std::size_t place = 0;
                while (place < period.size() && RanksBefore(KeyOf(period[place]), start))
                    ++place;
                const bool there = place < period.size() && period[place].id == start.id;
                for (const bool inclusive : {false, true}) {
                    const std::size_t from = place + (there && !inclusive ? 1 : 0);
                    std::vector<StoredEntry> want(
                        period.begin() + static_cast<std::ptrdiff_t>(from),
                        period.begin()
                            + static_cast<std::ptrdiff_t>(std::min(period.size(), from + limit)));
                    EXPECT_EQ(IdsOf(storage->RankedWithinAfter(1000, 2000, start, inclusive, limit,
                                                               size)),
                              IdsOf(want))
                        << what << (inclusive ? " from" : " after");
                }
                const std::size_t first = place - std::min<std::size_t>(place, limit);
                const std::vector<StoredEntry> want(
                    period.begin() + static_cast<std::ptrdiff_t>(first),
                    period.begin() + static_cast<std::ptrdiff_t>(place));
                EXPECT_EQ(IdsOf(storage->RankedWithinBefore(1000, 2000, start, limit, size)),
                          IdsOf(want))
                    << what << " before";
            }
        }
    }
    EXPECT_TRUE(storage->RankedWithinAfter(5000, 6000, top, false, 10, std::nullopt).empty());
    EXPECT_TRUE(storage->RankedWithinBefore(5000, 6000, {0, 0, 0}, 10, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(SQLite, PeriodSeek, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, PeriodSeek, testing::Values(Backend::PostgreSQL));

} // namespace
