// What the ranking server answers for a row or a registration, taken apart as the game does,
// and any bytes through the query encoding and the CP932 decoding.
#include "net/cp932_text.h"
#include "net/ranking_protocol.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const RankingRow row = SplitRankingRow(body);
    Cp932ToUtf8Lenient(row.rank);
    Cp932ToUtf8Lenient(row.name);
    Cp932ToUtf8(row.points);
    IsRegistrationAccepted(body);
    EncodeQueryValue(body);
    return 0;
}
