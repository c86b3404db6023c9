#pragma once

class HttpClient;
class IniFile;

// Every use of the ranking server starts here: a connection still open on http is dropped, the
// host is read afresh from settings ([Ranking] Host, by default the server on this machine), and
// http connects to it within the protocol's time limit. Throws HttpError.
void ConnectToRankingServer(HttpClient &http, const IniFile &settings);
