#pragma once

#include "storage.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether name (CP932) holds part as whole characters: a match starts and ends on a character
// boundary of name, single-byte ASCII letters match either case, and everything else matches byte
// for byte. So "A" does not find ア (83 41), nor "\" 表 (95 5C).
bool NameHolds(std::string_view name, std::string_view part);

// The name, points, date and overall rank of every visible entry, in ranking order, in two
// contiguous arrays, so that a name search is one pass over memory rather than over the table.
// Immutable: a change of the ranking builds a new one.
class NameIndex
{
public:
    // ranked: every visible entry of the ranking as it stood at version, in ranking order.
    NameIndex(uint64_t version, const std::vector<StoredEntry> &ranked);

    uint64_t version() const { return m_version; }
    // Bytes held, for the docs' and the operator's reckoning.
    std::size_t Bytes() const;

    struct Match
    {
        int64_t id;
        int64_t rank;
    };
    // The matches from offset (at most limit) and how many there are in all.
    std::vector<Match> Find(std::string_view part, int64_t offset, int64_t limit,
                            int64_t &total) const;

private:
    struct Row
    {
        int64_t id;
        int64_t rank;
        uint32_t nameEnd; // the name is m_names[previous row's nameEnd, nameEnd)
    };
    uint64_t m_version;
    std::vector<Row> m_rows;
    std::string m_names;
};
