/*
 * Reopens http against the host currently in settings, dropping the old connection before the host
 * changes.
 */
#include "platform/ranking_connection.h"

#include "net/http_client.h"
#include "net/ranking_protocol.h"
#include "platform/cp932.h"
#include "platform/ini_file.h"

#include <chrono>

void ConnectToRankingServer(HttpClient &http, const IniFile &settings)
{
    if (http.Connected())
        http.Disconnect();
    // A present but empty Host key gives an empty host, not the default.
    http.SetHost(ToCp932(settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"),
                                              QString::fromLatin1(kDefaultRankingHost))));
    http.Connect(std::chrono::milliseconds(kConnectTimeoutMs));
}
