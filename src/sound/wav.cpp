#include "sound/wav.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;
// An extensible header's sub-format is a GUID whose first two bytes are the plain format tag;
// the other fourteen are the same for every format that has a tag, as they lie in the file.
constexpr std::string_view
    kSubFormatTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);

std::uint32_t U32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint16_t U16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at])
                                      | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

struct Format
{
    bool isFloat = false;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

std::optional<Format> ReadFormat(std::string_view chunk)
{
    if (chunk.size() < 16)
        return std::nullopt;
    std::uint16_t tag = U16(chunk, 0);
    if (tag == kExtensible) {
        // The sub-format follows the size of the extension, the valid bits and the speaker mask.
        // The valid bits are not needed: samples fill their container from the top.
        if (chunk.size() < 40 || chunk.substr(26, 14) != kSubFormatTail)
            return std::nullopt;
        tag = U16(chunk, 24);
    }
    const Format format {tag == kFloat, U16(chunk, 2), U32(chunk, 4), U16(chunk, 14)};
    const bool known =
        (tag == kPcm
         && (format.bits == 8 || format.bits == 16 || format.bits == 24 || format.bits == 32))
        || (tag == kFloat && format.bits == 32);
    if (!known || (format.channels != 1 && format.channels != 2) || format.rate < 1000
        || format.rate > 384000)
        return std::nullopt;
    return format;
}

std::int16_t FromFloat(float value)
{
    // Nothing writes NaN on purpose; silence is the harmless reading of it.
    if (std::isnan(value))
        return 0;
    return static_cast<std::int16_t>(
        std::lround(std::clamp(value * 32768.0f, -32768.0f, 32767.0f)));
}

// One channel's sample of frame, in 16 bits.
std::int16_t Sample(std::string_view data, const Format &format, std::size_t frame, int channel)
{
    const int c = std::min<int>(channel, format.channels - 1);
    const std::size_t bytes = format.bits / 8;
    const std::size_t at = (frame * format.channels + c) * bytes;
    if (format.isFloat)
        return FromFloat(std::bit_cast<float>(U32(data, at)));
    if (bytes == 1)
        return static_cast<std::int16_t>((static_cast<unsigned char>(data[at]) - 128) * 256);
    // Little-endian and signed: the last two bytes are the top 16 bits.
    return static_cast<std::int16_t>(U16(data, at + bytes - 2));
}

} // namespace

std::optional<std::vector<std::int16_t>> DecodeWav(std::string_view file)
{
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<Format> format;
    std::string_view data;
    bool sawData = false;
    for (std::size_t at = 12; at + 8 <= file.size() && !sawData;) {
        const std::string_view id = file.substr(at, 4);
        const std::size_t size = U32(file, at + 4);
        const std::string_view body = file.substr(at + 8, size);
        if (id == "fmt ") {
            format = ReadFormat(body);
        } else if (id == "data") {
            sawData = true;
            data = body;
        }
        // Chunks are padded to an even length.
        at += 8 + size + (size & 1);
    }
    if (!format || !sawData)
        return std::nullopt;

    const std::size_t frameBytes = format->channels * (format->bits / 8);
    const std::size_t frames = data.size() / frameBytes;
    const std::size_t outFrames = frames * kCueRate / format->rate;
    std::vector<std::int16_t> out;
    out.reserve(outFrames * kCueChannels);
    for (std::size_t i = 0; i < outFrames; ++i) {
        // Position in the file's frames, in 1/kCueRate steps: whole frame and the fraction
        // towards the next one.
        const std::uint64_t position = std::uint64_t {i} * format->rate;
        const std::size_t frame = position / kCueRate;
        const std::int64_t fraction = position % kCueRate;
        const std::size_t next = std::min(frame + 1, frames - 1);
        for (int channel = 0; channel < kCueChannels; ++channel) {
            const std::int64_t a = Sample(data, *format, frame, channel);
            const std::int64_t b = Sample(data, *format, next, channel);
            out.push_back(static_cast<std::int16_t>(a + (b - a) * fraction / kCueRate));
        }
    }
    return out;
}
