// The API's JSON for any stored text: whatever bytes a name, age or comment holds, the answer
// must parse with a strict parser (ill-formed UTF-8 refused) and read back as the text shown on
// the page, each undecodable byte a U+FFFD.
#include "net/cp932_text.h"
#include "web/json_writer.h"
#include "web/ranking_api.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

void Require(bool holds)
{
    if (!holds)
        std::abort();
}

nlohmann::json Strict(const std::string &text)
{
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    Require(!parsed.is_discarded());
    return parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    JsonWriter writer;
    writer.BeginArray();
    writer.Cp932String(bytes);
    writer.String(bytes);
    writer.EndArray();
    const auto both = Strict(writer.Text());
    Require(both.at(0).get<std::string>() == Cp932ToUtf8Lenient(bytes));
    if (DecodeUtf8(bytes))
        Require(both.at(1).get<std::string>() == bytes);

    // A whole ranking answer with the input cut into the entry's three texts.
    const std::size_t third = size / 3;
    StoredEntry entry;
    entry.registration.name = bytes.substr(0, third);
    entry.registration.age = bytes.substr(third, third);
    entry.registration.comment = bytes.substr(2 * third);
    entry.registration.points = size > 0 ? data[0] * 10u : 0;
    entry.registration.sex = size > 1 ? static_cast<int8_t>(data[1]) : -1;
    entry.registeredAtMs = static_cast<int64_t>(size) * 86'400'123;
    RankingSlice slice;
    slice.visible = 1;
    slice.entries.push_back(entry);
    const auto ranking = Strict(RankingJson(slice, Period::All, 1));
    Require(ranking.at("entries").at(0).at("comment").get<std::string>()
            == Cp932ToUtf8Lenient(entry.registration.comment));
    return 0;
}
