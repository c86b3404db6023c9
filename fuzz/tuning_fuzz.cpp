// Command-line arguments, separated by NUL bytes, read as the three tuning values.
#include "game/tuning.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    for (const std::string &argument : arguments)
        ParseTuningInteger(argument);
    TuningFromArguments(arguments);
    return 0;
}
