#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The ranking server's own host name and the address of its ranking directory; one-machine play
// runs the bundled server on this machine.
inline constexpr char kDefaultRankingHost[] = "localhost";
inline constexpr char kDefaultRankingPath[] = "http://localhost/hakodrop_ranking/";
inline constexpr uint16_t kRankingPort = 80;
inline constexpr int kConnectTimeoutMs = 30000;

// Unreserved bytes (ASCII letters, digits, "-._~") as they are, every other byte %XX upper case.
std::string EncodeQueryValue(std::string_view cp932Bytes);

// Fields are CP932 bytes, untrimmed.
struct RankingRow
{
    std::string rank;
    std::string name;
    std::string points;
};
RankingRow SplitRankingRow(std::string_view body);

std::string RankingRowTarget(int index);
// Texts are CP932 bytes, encoded here.
std::string RegistrationTarget(uint32_t point, std::string_view name, std::string_view age,
                               int sex, std::string_view comment, uint32_t percent);
// The registration succeeded exactly when the body is these three bytes.
bool IsRegistrationAccepted(std::string_view body);
