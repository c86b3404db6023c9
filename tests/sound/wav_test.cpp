/*
 * Builds WAV files in memory and checks what DecodeWav makes of them: interleaved 16-bit stereo
 * samples at 44,100 Hz, or an empty optional. The helpers nest as the format does: U16 and U32
 * write numbers, Pcm and Float32 samples, Chunk frames a body, Fmt and Extensible describe the
 * samples, and Riff wraps the chunks into a file. One test compares decoded samples with values
 * worked out by hand, the other expects a refusal.
 */
#include "sound/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

namespace {

// Low byte first, as WAV stores numbers; bits above the sixteenth are dropped, so 0xFFFE gives FE
// FF.
std::string U16(unsigned v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}

std::string U32(unsigned v)
{
    return U16(v & 0xFFFF) + U16(v >> 16);
}

// The size field takes size as given, even when body is shorter, so that a case can promise data
// that is not there. An odd body gets a zero byte that size does not count: "abc" has size 3 and
// takes four bytes.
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
    // Bytes in one frame: stereo 24-bit gives 6. The division rounds down, so mono 12-bit gives 1;
    // no channels or no bits give 0.
    const unsigned block = channels * bits / 8;
    return Chunk("fmt ",
                 U16(tag) + U16(channels) + U32(rate) + U32(rate * block) + U16(block) + U16(bits));
}

// A WAVE_FORMAT_EXTENSIBLE header whose sub-format GUID is tag's, or ends in tail.
std::string Extensible(unsigned tag, unsigned channels, unsigned rate, unsigned bits,
                       const std::string &tail = std::string("\x00\x00\x00\x00\x10\x00\x80\x00"
                                                             "\x00\xAA\x00\x38\x9B\x71",
                                                             14))
{
    const unsigned block = channels * bits / 8;
    // The 22 counts the bytes after it: 2 for the valid bits, 4 for the speaker mask and 16 for
    // the GUID, which is tag followed by tail. The whole body is 40 bytes.
    return Chunk("fmt ",
                 U16(0xFFFE) + U16(channels) + U32(rate) + U32(rate * block) + U16(block)
                     + U16(bits) + U16(22) + U16(bits) + U32(3) + U16(tag) + tail);
}

std::string Riff(const std::string &chunks)
{
    // The size leaves out the eight bytes before "WAVE"; the 4 stands for that word.
    return "RIFF" + U32(static_cast<unsigned>(4 + chunks.size())) + "WAVE" + chunks;
}

// Little-endian signed samples of width bytes.
std::string Pcm(unsigned width, std::initializer_list<long long> samples)
{
    std::string bytes;
    // The cast to unsigned gives the two's complement bits, so at width 3 the sample -1 becomes FF
    // FF FF.
    for (long long s : samples)
        for (unsigned i = 0; i < width; ++i)
            bytes += static_cast<char>(static_cast<unsigned long long>(s) >> (8 * i) & 0xFF);
    return bytes;
}

std::string Pcm16(std::initializer_list<long long> samples)
{
    return Pcm(2, samples);
}

std::string Float32(std::initializer_list<float> samples)
{
    std::string bytes;
    // The bits are written as they are: 0.5f is 0x3F000000 and gives 00 00 00 3F.
    for (float s : samples)
        bytes += U32(std::bit_cast<std::uint32_t>(s));
    return bytes;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Samples = std::vector<std::int16_t>;

TEST(DecodeWav, ConvertsEachFormatToTheDevicesFormat)
{
    const struct
    {
        const char *what;
        // Where a data chunk claims 400 bytes, only those present count: six bytes of 16-bit
        // stereo hold one whole frame of four.
        std::string file;
        // Left and right alternate, so a mono sample appears twice. 8-bit 0xFF is (255 - 128) *
        // 256 = 32512; 24-bit -0x123456 loses its low byte downwards to -0x1235; float 1.0 would
        // be 32768 and is held at 32767.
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
        {"24-bit keeps its top 16 bits, rounded down",
         Riff(Fmt(1, 2, 44100, 24)
              + Chunk("data", Pcm(3, {0x123456, -0x123456, 0x7FFFFF, -0x800000, -1, 0xFF}))),
         {0x1234, -0x1235, 32767, -32768, -1, 0}},
        {"32-bit keeps its top 16 bits",
         Riff(Fmt(1, 1, 44100, 32) + Chunk("data", Pcm(4, {0x7FFFFFFF, -0x80000000LL, 0x10000}))),
         {32767, 32767, -32768, -32768, 1, 1}},
        {"float is clipped to full scale, NaN is silence",
         Riff(Fmt(3, 2, 44100, 32)
              + Chunk("data",
                      Float32({0.5f, -0.25f, 1.0f, -1.0f, 2.5f, -7.0f, kInfinity, -kInfinity, kNaN,
                               0.0f}))),
         {16384, -8192, 32767, -32768, 32767, -32768, 32767, -32768, 0, 0}},
        {"float at half the rate is interpolated",
         Riff(Fmt(3, 1, 22050, 32) + Chunk("data", Float32({0.0f, 0.5f}))),
         {0, 0, 8192, 8192, 16384, 16384, 16384, 16384}},
        {"an extensible header of 16-bit PCM",
         Riff(Extensible(1, 2, 44100, 16) + Chunk("data", Pcm16({3, 4}))),
         {3, 4}},
        {"an extensible header of 24-bit PCM, as sox writes it",
         Riff(Extensible(1, 1, 44100, 24) + Chunk("data", Pcm(3, {0x012345}))),
         {0x0123, 0x0123}},
        {"an extensible header of 32-bit PCM",
         Riff(Extensible(1, 2, 44100, 32) + Chunk("data", Pcm(4, {-0x10000, 0x20000}))),
         {-1, 2}},
        {"an extensible header of float",
         Riff(Extensible(3, 2, 44100, 32) + Chunk("data", Float32({-0.5f, 0.75f}))),
         {-16384, 24576}},
        {"other chunks, of odd length, are skipped",
         Riff(Chunk("LIST", "abc") + Fmt(1, 1, 44100, 16) + Chunk("fact", "x")
              + Chunk("data", Pcm16({11})) + Chunk("LIST", "after")),
         {11, 11}},
        {"a data chunk cut short keeps its whole frames",
         Riff(Fmt(1, 2, 44100, 16) + Chunk("data", Pcm16({1, 2, 3}), 400)),
         {1, 2}},
        {"three-byte samples cut short keep their whole frames",
         Riff(Fmt(1, 2, 44100, 24) + Chunk("data", Pcm(3, {0x100, 0x200, 0x300}), 400)),
         {1, 2}},
        {"an empty data chunk is a cue of no samples",
         Riff(Fmt(1, 2, 44100, 16) + Chunk("data", "")),
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Samples> decoded = DecodeWav(c.file);
        // Must stop the test here, as the next line dereferences the optional. A cue of no samples
        // still has a value: an empty vector.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.expected);
    }
}

TEST(DecodeWav, RefusesWhatItCannotDecode)
{
    // These eight bytes decode under a plain 16-bit stereo header, so in the cases that pair them
    // with another header it is the header that is refused.
    const std::string data = Chunk("data", Pcm16({1, 2, 3, 4}));
    const struct
    {
        const char *what;
        // The substr(4) and replace(8, 4) cases swap one four-letter word and leave the rest
        // intact. In the cut extensible header, substr(8, 38) skips the chunk's id and size and
        // keeps 38 of the 40 body bytes, and Chunk writes a size that matches, so only the GUID's
        // last two bytes are missing.
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + Riff(Fmt(1, 2, 44100, 16) + data).substr(4)},
        {"not WAVE", Riff(Fmt(1, 2, 44100, 16) + data).replace(8, 4, "AVI ")},
        {"ADPCM", Riff(Fmt(2, 2, 44100, 4) + data)},
        {"12-bit PCM", Riff(Fmt(1, 1, 44100, 12) + data)},
        {"64-bit PCM", Riff(Fmt(1, 1, 44100, 64) + data)},
        {"no bits", Riff(Fmt(1, 1, 44100, 0) + data)},
        {"16-bit float", Riff(Fmt(3, 1, 44100, 16) + data)},
        {"64-bit float", Riff(Fmt(3, 1, 44100, 64) + data)},
        {"no channels", Riff(Fmt(1, 0, 44100, 16) + data)},
        {"three channels", Riff(Fmt(1, 3, 44100, 16) + data)},
        {"no rate", Riff(Fmt(1, 2, 0, 16) + data)},
        {"a rate beyond any device", Riff(Fmt(1, 2, 400000, 16) + data)},
        {"an extensible header of ADPCM", Riff(Extensible(2, 2, 44100, 4) + data)},
        {"an extensible header of a GUID outside the tags",
         Riff(Extensible(1, 2, 44100, 16, std::string(14, '\x01')) + data)},
        {"an extensible header cut before its GUID's end",
         Riff(Chunk("fmt ", Extensible(1, 2, 44100, 16).substr(8, 38)) + data)},
        {"an extensible header of three channels", Riff(Extensible(1, 3, 44100, 16) + data)},
        {"an extensible header inside an extensible header",
         Riff(Extensible(0xFFFE, 2, 44100, 16) + data)},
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
