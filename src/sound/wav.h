#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The one format the cue player's device is opened in: 16-bit signed, two channels,
// interleaved, at this many frames a second.
constexpr int kCueRate = 44100;
constexpr int kCueChannels = 2;

// The samples of a RIFF WAVE file, converted to the device's format: integer PCM of 8 (unsigned),
// 16, 24 or 32 bits, or 32-bit IEEE float (clipped to full scale), in one or two channels at
// 1,000 to 384,000 frames a second, with a plain or an extensible (0xFFFE) header. Wider samples
// keep their top 16 bits; rates other than kCueRate are resampled linearly. A data chunk cut short
// plays the whole frames it holds. Anything else (compressed, 64-bit float, more channels, an
// unknown sub-format, no data chunk) is not a cue: nullopt.
std::optional<std::vector<std::int16_t>> DecodeWav(std::string_view file);
