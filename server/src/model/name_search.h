#pragma once

#include "model/entry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether name (CP932) holds part as whole characters: a match starts and ends on a character
// boundary of name, single-byte ASCII letters match either case, and everything else matches byte
// for byte. So "A" does not find ア (83 41), nor "\" 表 (95 5C).
bool NameHolds(std::string_view name, std::string_view part);

// The id, overall rank and name (ASCII letters in lower case) of every visible entry, in ranking
// order, so that a name search is one pass over memory rather than over the table. Built a slice
// of the ranking at a time, so that a build never holds the whole ranking as entries; immutable
// once built (a change of the ranking builds a new one).
//
// An entry costs 12 bytes and its name: the names lie end to end in one block for each slice
// added, allocated at its exact size, so the index never copies itself to grow; the ranks are
// kept as the first entry of each run of equal points, a few thousand at most.
class NameIndex
{
public:
    // expected: how many entries will be added, so that the arrays of every entry are allocated
    // once.
    NameIndex(uint64_t version, std::size_t expected);

    // Appends the next entries of the ranking, in ranking order.
    void Add(const std::vector<StoredEntry> &next);

    uint64_t Version() const { return m_version; }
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
    struct Block
    {
        std::string names;
        std::size_t firstRow;
    };
    uint64_t m_version;
    std::vector<int64_t> m_ids; // by row, in ranking order
    // Row i's name is its block's names [m_nameEnds[i - 1], m_nameEnds[i]), from 0 for a block's
    // first row.
    std::vector<uint32_t> m_nameEnds;
    // The first row of each run of equal points, which all share its rank (the row plus one).
    std::vector<std::size_t> m_runStarts;
    uint32_t m_lastPoints = 0;
    std::vector<Block> m_blocks;
};
