#include "model/name_search.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

NameIndex::NameIndex(uint64_t version, std::size_t expected)
    : m_version(version)
{
    m_ids.reserve(expected);
    m_nameEnds.reserve(expected);
}

void NameIndex::Add(const std::vector<StoredEntry> &next)
{
    if (next.empty())
        return;
    std::size_t bytes = 0;
    for (const StoredEntry &e : next)
        bytes += e.registration.name.size();
    Block &block = m_blocks.emplace_back(Block {{}, m_ids.size()});
    block.names.reserve(bytes); // folding keeps every name's length
    for (const StoredEntry &e : next) {
        const Registration &r = e.registration;
        // Equal points share the rank of the first of them.
        if (m_ids.empty() || r.points != m_lastPoints)
            m_runStarts.push_back(m_ids.size());
        m_lastPoints = r.points;
        AppendFolded(block.names, r.name);
        m_ids.push_back(e.id);
        m_nameEnds.push_back(static_cast<uint32_t>(block.names.size()));
    }
}

std::size_t NameIndex::Bytes() const
{
    std::size_t bytes = m_ids.capacity() * sizeof(int64_t)
        + m_nameEnds.capacity() * sizeof(uint32_t) + m_runStarts.capacity() * sizeof(std::size_t)
        + m_blocks.capacity() * sizeof(Block);
    for (const Block &b : m_blocks)
        bytes += b.names.capacity();
    return bytes;
}

// Both sides folded character by character, a match that starts and ends on boundaries of the
// name is exactly one NameHolds finds: a two-byte character of the name meets the same two bytes
// of the part, which start a character of the part too. So one memmem over each block's names
// finds the candidates (a name never spans two blocks), and only those are walked character by
// character.
std::vector<NameIndex::Match> NameIndex::Find(std::string_view part, int64_t offset, int64_t limit,
                                              int64_t &total) const
{
    std::vector<Match> page;
    total = 0;
    const auto found = [&](std::size_t row) {
        if (total >= offset && total - offset < limit) {
            const auto run = std::upper_bound(m_runStarts.begin(), m_runStarts.end(), row);
            page.push_back({m_ids[row], static_cast<int64_t>(*std::prev(run)) + 1});
        }
        ++total;
    };
    if (part.empty()) {
        for (std::size_t row = 0; row < m_ids.size(); ++row)
            found(row);
        return page;
    }
    std::string folded;
    AppendFolded(folded, part);
    for (std::size_t b = 0; b < m_blocks.size(); ++b) {
        const std::string &names = m_blocks[b].names;
        const auto first = m_nameEnds.begin() + static_cast<std::ptrdiff_t>(m_blocks[b].firstRow);
        const auto last = b + 1 < m_blocks.size()
            ? m_nameEnds.begin() + static_cast<std::ptrdiff_t>(m_blocks[b + 1].firstRow)
            : m_nameEnds.end();
        auto row = first;
        std::size_t from = 0;
        while (from < names.size()) {
            const void *hit =
                memmem(names.data() + from, names.size() - from, folded.data(), folded.size());
            if (!hit)
                break;
            const std::size_t at =
                static_cast<std::size_t>(static_cast<const char *>(hit) - names.data());
            row = std::upper_bound(row, last, at);
            const std::size_t begin = row == first ? 0 : *std::prev(row);
            const std::string_view name(names.data() + begin, *row - begin);
            const std::size_t start = at - begin, end = start + folded.size();
            if (end <= name.size() && IsBoundary(name, start) && IsBoundary(name, end)) {
                found(static_cast<std::size_t>(row - m_nameEnds.begin()));
                from = *row; // once a name
                ++row;
            } else {
                from = at + 1;
            }
        }
    }
    return page;
}
