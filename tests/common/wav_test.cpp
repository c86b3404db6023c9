/*
 * Checks DecodeWav against WAV files built in memory. The helpers return byte strings that nest:
 * numbers are encoded first, then framed as chunks, and Riff() wraps the chunks into a file. One
 * table pairs files with the 16-bit stereo samples they must decode to, the other lists files for
 * which no value may come back.
 */
#include "common/wav.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Low byte first: 300 is 0x012C and gives the bytes 2C 01. Bits above the low 16 are dropped.
std::string U16(unsigned v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}

std::string U32(unsigned v)
{
    return U16(v & 0xFFFF) + U16(v >> 16);
}

// The declared size is a separate argument so that a test can announce more bytes than follow. An
// odd body gets one zero byte of padding that the size leaves out: "abc" has size 3 but takes four
// bytes.
std::string Chunk(const std::string &id, const std::string &body, unsigned size)
{
    return id + U32(size) + body + (body.size() % 2 ? std::string(1, '\0') : std::string());
}

std::string Chunk(const std::string &id, const std::string &body)
{
    return Chunk(id, body, static_cast<unsigned>(body.size()));
}

std::string Fmt(unsigned tag, unsigned channels, unsigned rate, unsigned bits)
{
    // Bytes per frame: two channels of 16 bits give 4.
    const unsigned block = channels * bits / 8;
    return Chunk("fmt ",
                 U16(tag) + U16(channels) + U32(rate) + U32(rate * block) + U16(block) + U16(bits));
}

// A WAVE_FORMAT_EXTENSIBLE header whose sub-format starts with tag.
std::string Extensible(unsigned tag, unsigned channels, unsigned rate, unsigned bits)
{
    const unsigned block = channels * bits / 8;
    // The extension length of 22 covers the valid bits (2), the channel mask (4) and the 16-byte
    // sub-format, made of the tag and 14 filler bytes.
    return Chunk("fmt ",
                 U16(0xFFFE) + U16(channels) + U32(rate) + U32(rate * block) + U16(block)
                     + U16(bits) + U16(22) + U16(bits) + U32(3) + U16(tag)
                     + std::string(14, '\x01'));
}

std::string Riff(const std::string &chunks)
{
    // The RIFF size counts "WAVE" and the chunks, but not the 8 bytes in front of them.
    return "RIFF" + U32(static_cast<unsigned>(4 + chunks.size())) + "WAVE" + chunks;
}

// Negative samples are stored in two's complement: -2 becomes 0xFFFE, written FE FF.
std::string Pcm16(std::initializer_list<int> samples)
{
    std::string bytes;
    for (int s : samples)
        bytes += U16(static_cast<unsigned>(s) & 0xFFFF);
    return bytes;
}

using Samples = std::vector<std::int16_t>;

TEST(DecodeWav, ConvertsIntegerPcmToTheDevicesFormat)
{
    // Some rows worked out: 8-bit 0xFF is (255 - 128) * 256 = 32512. At half the rate each frame
    // yields two, the second midway to the next, hence 500 between 0 and 1000. In the chunk cut
    // short, three samples are 6 bytes, so one 4-byte frame is whole and the third sample is
    // dropped.
    const struct
    {
        const char *what;
        std::string file;
        Samples expected;
    } cases[] = {
        {"16-bit stereo at the device's rate passes unchanged",
         Riff(Fmt(1, 2, 44100, 16) + Chunk("data", Pcm16({1, -2, 300, -32768}))),
         {1, -2, 300, -32768}},
        {"mono goes to both channels",
         Riff(Fmt(1, 1, 44100, 16) + Chunk("data", Pcm16({7, -9}))),
         {7, 7, -9, -9}},
        {"8-bit is unsigned around 128",
         Riff(Fmt(1, 1, 44100, 8) + Chunk("data", std::string("\x80\xFF\x00", 3))),
         {0, 0, 32512, 32512, -32768, -32768}},
        {"half the rate is interpolated, the last frame held",
         Riff(Fmt(1, 1, 22050, 16) + Chunk("data", Pcm16({0, 1000, 2000}))),
         {0, 0, 500, 500, 1000, 1000, 1500, 1500, 2000, 2000, 2000, 2000}},
        {"twice the rate takes every other frame",
         Riff(Fmt(1, 1, 88200, 16) + Chunk("data", Pcm16({5, 6, 7, 8}))),
         {5, 5, 7, 7}},
        {"an extensible header of PCM",
         Riff(Extensible(1, 2, 44100, 16) + Chunk("data", Pcm16({3, 4}))),
         {3, 4}},
        {"other chunks, of odd length, are skipped",
         Riff(Chunk("LIST", "abc") + Fmt(1, 1, 44100, 16) + Chunk("fact", "x")
              + Chunk("data", Pcm16({11})) + Chunk("LIST", "after")),
         {11, 11}},
        {"a data chunk cut short keeps its whole frames",
         Riff(Fmt(1, 2, 44100, 16) + Chunk("data", Pcm16({1, 2, 3}), 400)),
         {1, 2}},
        {"an empty data chunk is a cue of no samples",
         Riff(Fmt(1, 2, 44100, 16) + Chunk("data", "")),
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Samples> decoded = DecodeWav(c.file);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.expected);
    }
}

TEST(DecodeWav, RefusesWhatIsNotIntegerPcmInOneOrTwoChannels)
{
    // Well-formed data, so that the rows using it are refused for their header or their chunk
    // order.
    const std::string data = Chunk("data", Pcm16({1, 2, 3, 4}));
    // In the "not WAVE" row, offset 8 is where the form type starts, after "RIFF" and the size.
    const struct
    {
        const char *what;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + Riff(Fmt(1, 2, 44100, 16) + data).substr(4)},
        {"not WAVE", Riff(Fmt(1, 2, 44100, 16) + data).replace(8, 4, "AVI ")},
        {"float", Riff(Fmt(3, 2, 44100, 32) + data)},
        {"ADPCM", Riff(Fmt(2, 2, 44100, 4) + data)},
        {"24-bit", Riff(Fmt(1, 2, 44100, 24) + data)},
        {"no channels", Riff(Fmt(1, 0, 44100, 16) + data)},
        {"three channels", Riff(Fmt(1, 3, 44100, 16) + data)},
        {"no rate", Riff(Fmt(1, 2, 0, 16) + data)},
        {"a rate beyond any device", Riff(Fmt(1, 2, 400000, 16) + data)},
        {"an extensible header of float", Riff(Extensible(3, 2, 44100, 32) + data)},
        {"a format chunk cut short", Riff(Chunk("fmt ", U16(1) + U16(2)) + data)},
        {"no format chunk", Riff(data)},
        {"no data chunk", Riff(Fmt(1, 2, 44100, 16))},
        {"a format chunk after the data", Riff(data + Fmt(1, 2, 44100, 16))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(DecodeWav(c.file).has_value());
    }
}

} // namespace
