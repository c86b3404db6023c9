#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where the ranking server answers, spoken the same way by the game and by the bundled server: the
// one place the directory is spelled.
inline constexpr std::string_view kRankingDirectory = "/hakodrop_ranking/";

// The ranking server's own host name and the address of its ranking directory; one-machine play
// runs the bundled server on this machine.
inline constexpr char kDefaultRankingHost[] = "localhost";
inline const std::string kDefaultRankingPath =
    "http://" + std::string(kDefaultRankingHost) + std::string(kRankingDirectory);
inline constexpr uint16_t kRankingPort = 80;
inline constexpr int kConnectTimeoutMs = 30000;
inline constexpr std::string_view kRowScript = "get_top30ranking.php";
inline constexpr std::string_view kRegisterScript = "post_ranking.php";
inline constexpr std::string_view kPageScript = "list_ranking.php";

// The registration fields' limits, in CP932 bytes: the form's maximum lengths, and what the
// server accepts.
inline constexpr std::size_t kMaxNameBytes = 50;
inline constexpr std::size_t kMaxAgeBytes = 3;
inline constexpr std::size_t kMaxCommentBytes = 500;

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
std::string RegistrationTarget(uint32_t point, std::string_view name, std::string_view age, int sex,
                               std::string_view comment, uint32_t percent);
// The registration succeeded exactly when the body is these three bytes.
bool IsRegistrationAccepted(std::string_view body);
