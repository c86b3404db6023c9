#include "name_search.h"

#include <algorithm>
#include <cstring>

namespace {

// The lead bytes of CP932's two-byte characters; a lead byte with nothing after it stands alone.
bool IsLeadByte(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

unsigned char FoldAscii(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

std::size_t CharLength(std::string_view text, std::size_t at)
{
    return IsLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size() ? 2 : 1;
}

// Whether part matches name character by character from the boundary at.
bool MatchesAt(std::string_view name, std::size_t at, std::string_view part)
{
    std::size_t j = 0;
    while (j < part.size()) {
        if (at >= name.size())
            return false;
        const std::size_t length = CharLength(name, at);
        if (length == 1) {
            if (FoldAscii(static_cast<unsigned char>(name[at]))
                != FoldAscii(static_cast<unsigned char>(part[j])))
                return false;
        } else if (j + 2 > part.size() || name.compare(at, 2, part.substr(j, 2)) != 0) {
            return false; // a match that ends inside a character is none
        }
        at += length;
        j += length;
    }
    return true;
}

// text with each single-byte ASCII letter in lower case; two-byte characters stay as they are.
void AppendFolded(std::string &out, std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = CharLength(text, at);
        if (length == 1)
            out += static_cast<char>(FoldAscii(static_cast<unsigned char>(text[at])));
        else
            out.append(text.substr(at, 2));
        at += length;
    }
}

// Whether offset is where a character of name starts (or its end).
bool IsBoundary(std::string_view name, std::size_t offset)
{
    std::size_t at = 0;
    while (at < offset)
        at += CharLength(name, at);
    return at == offset;
}

} // namespace

bool NameHolds(std::string_view name, std::string_view part)
{
    if (part.size() > name.size())
        return false;
    for (std::size_t at = 0; at + part.size() <= name.size(); at += CharLength(name, at))
        if (MatchesAt(name, at, part))
            return true;
    return false;
}

NameIndex::NameIndex(uint64_t version, const std::vector<StoredEntry> &ranked)
    : m_version(version)
{
    m_rows.reserve(ranked.size());
    std::size_t bytes = 0;
    for (const StoredEntry &e : ranked)
        bytes += e.registration.name.size();
    m_names.reserve(bytes);
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        const Registration &r = ranked[i].registration;
        AppendFolded(m_names, r.name);
        // Equal points share the rank of the first of them.
        const int64_t rank = i > 0 && r.points == ranked[i - 1].registration.points
            ? m_rows.back().rank
            : static_cast<int64_t>(i) + 1;
        m_rows.push_back({ranked[i].id, rank, static_cast<uint32_t>(m_names.size())});
    }
}

std::size_t NameIndex::Bytes() const
{
    return m_rows.capacity() * sizeof(Row) + m_names.capacity();
}

// Both sides folded character by character, a match that starts and ends on boundaries of the
// name is exactly one NameHolds finds: a two-byte character of the name meets the same two bytes
// of the part, which start a character of the part too. So one memmem over all names finds the
// candidates, and only those are walked character by character.
std::vector<NameIndex::Match> NameIndex::Find(std::string_view part, int64_t offset, int64_t limit,
                                              int64_t &total) const
{
    std::vector<Match> page;
    total = 0;
    const auto found = [&](const Row &row) {
        if (total >= offset && total - offset < limit)
            page.push_back({row.id, row.rank});
        ++total;
    };
    if (part.empty()) {
        std::for_each(m_rows.begin(), m_rows.end(), found);
        return page;
    }
    std::string folded;
    AppendFolded(folded, part);
    const char *names = m_names.data();
    std::size_t from = 0;
    auto row = m_rows.begin();
    while (const void *hit =
               memmem(names + from, m_names.size() - from, folded.data(), folded.size())) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char *>(hit) - names);
        row = std::upper_bound(row, m_rows.end(), at,
                               [](std::size_t a, const Row &r) { return a < r.nameEnd; });
        const std::size_t begin = row == m_rows.begin() ? 0 : std::prev(row)->nameEnd;
        const std::string_view name(names + begin, row->nameEnd - begin);
        const std::size_t start = at - begin, end = start + folded.size();
        if (end <= name.size() && IsBoundary(name, start) && IsBoundary(name, end)) {
            found(*row);
            from = row->nameEnd; // once a name
            ++row;
        } else {
            from = at + 1;
        }
        if (from >= m_names.size())
            break;
    }
    return page;
}
