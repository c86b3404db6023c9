#pragma once

#include <string>
#include <vector>

// The service manager around the server when systemd starts it. Without NOTIFY_SOCKET and
// LISTEN_FDS in the environment none of these does anything.

// Serving has begun (it listens and its database is open); status is the line that
// "systemctl status" shows.
void NotifyReady(const std::string &status);
// A stop has begun: no new connections, the answers in flight still go out.
void NotifyStopping();

// The listening sockets that socket activation handed over, in order; none when the process was
// not started that way. Throws std::runtime_error for a socket that cannot be served (not a
// listening stream socket) or an environment that names sockets wrongly.
std::vector<int> ActivatedSockets();
