/*
 * Drops any connection already open, takes the host from the settings or else the built-in
 * default, and connects with a fixed timeout.
 */
#include "common/ranking_connection.h"

#include "common/cp932.h"
#include "common/ini_file.h"
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include <chrono>

void ConnectToRankingServer(HttpClient &http, const IniFile &settings)
{
    if (http.Connected())
        http.Disconnect();
    http.SetHost(ToCp932(settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"),
                                              QString::fromLatin1(kDefaultRankingHost))));
    http.Connect(std::chrono::milliseconds(kConnectTimeoutMs));
}
