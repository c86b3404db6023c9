/*
 * Turns a WAV file held in memory into samples for the cue device. The chunks are walked up to the
 * first data chunk, the format read on the way decides how its bytes are taken, and each output
 * frame is interpolated between two neighbouring input frames. The byte readers check no bounds,
 * so their callers compare sizes first.
 */
#include "common/wav.h"

#include <algorithm>

namespace {

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kExtensible = 0xFFFE;

// Little-endian: the highest byte is taken first and shifted up, so 44 AC 00 00 gives 44100.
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
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

std::optional<Format> ReadFormat(std::string_view chunk)
{
    // The last field read below, the bit depth, ends at byte 16.
    if (chunk.size() < 16)
        return std::nullopt;
    std::uint16_t tag = U16(chunk, 0);
    // An extensible header names its real format in the first two bytes of its sub-format.
    if (tag == kExtensible && chunk.size() >= 26)
        tag = U16(chunk, 24);
    const Format format {U16(chunk, 2), U32(chunk, 4), U16(chunk, 14)};
    if (tag != kPcm || (format.channels != 1 && format.channels != 2)
        || (format.bits != 8 && format.bits != 16) || format.rate < 1000 || format.rate > 384000)
        return std::nullopt;
    return format;
}

// One channel's sample of frame, widened to 16 bits.
std::int16_t Sample(std::string_view data, const Format &format, std::size_t frame, int channel)
{
    // A mono file has only channel 0, so both output channels get it.
    const int c = std::min<int>(channel, format.channels - 1);
    // Unsigned bytes centre on 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    if (format.bits == 8)
        return static_cast<std::int16_t>(
            (static_cast<unsigned char>(data[frame * format.channels + c]) - 128) * 256);
    return static_cast<std::int16_t>(U16(data, (frame * format.channels + c) * 2));
}

} // namespace

std::optional<std::vector<std::int16_t>> DecodeWav(std::string_view file)
{
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<Format> format;
    std::string_view data;
    bool sawData = false;
    // Stops at the first data chunk, so a format chunk placed after it is not seen and the file is
    // refused.
    for (std::size_t at = 12; at + 8 <= file.size() && !sawData;) {
        const std::string_view id = file.substr(at, 4);
        const std::size_t size = U32(file, at + 4);
        // substr cuts a size that runs past the end of the file down to the bytes present.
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
    // Rounded down, which keeps every position below inside the input; an empty data chunk gives
    // no frames and an empty result, not nullopt.
    const std::size_t outFrames = frames * kCueRate / format->rate;
    std::vector<std::int16_t> out;
    out.reserve(outFrames * kCueChannels);
    for (std::size_t i = 0; i < outFrames; ++i) {
        // Position in the file's frames, in 1/kCueRate steps: whole frame and the fraction
        // towards the next one.
        const std::uint64_t position = std::uint64_t {i} * format->rate;
        const std::size_t frame = position / kCueRate;
        const std::int64_t fraction = position % kCueRate;
        // The last frame has no successor and is blended with itself. The loop runs only when
        // frames is at least 1, so the subtraction cannot wrap.
        const std::size_t next = std::min(frame + 1, frames - 1);
        for (int channel = 0; channel < kCueChannels; ++channel) {
            const std::int64_t a = Sample(data, *format, frame, channel);
            const std::int64_t b = Sample(data, *format, next, channel);
            out.push_back(static_cast<std::int16_t>(a + (b - a) * fraction / kCueRate));
        }
    }
    return out;
}
