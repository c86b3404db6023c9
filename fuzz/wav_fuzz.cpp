// Any bytes as a WAV file beside the game, decoded to the cue player's stream.
#include "sound/wav.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto samples = DecodeWav(std::string_view(reinterpret_cast<const char *>(data), size));
    // The device takes whole frames only.
    if (samples && samples->size() % kCueChannels != 0)
        __builtin_trap();
    return 0;
}
