#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The one format the cue player's device is opened in: 16-bit signed, two channels,
// interleaved, at this many frames a second.
constexpr int kCueRate = 44100;
constexpr int kCueChannels = 2;

// The samples of a RIFF WAVE file of integer PCM (8-bit unsigned or 16-bit signed, one or two
// channels, 1,000 to 384,000 frames a second), converted to the device's format; rates other
// than kCueRate are resampled linearly. A data chunk cut short plays the whole frames it holds.
// Anything else (compressed, float, more channels, no data chunk) is not a cue: nullopt.
std::optional<std::vector<std::int16_t>> DecodeWav(std::string_view file);
