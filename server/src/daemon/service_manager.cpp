#include "daemon/service_manager.h"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

void NotifyReady(const std::string &status)
{
    // A status with a line end would end the message's STATUS= field early.
    std::string line = status;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    sd_notify(0, ("READY=1\nSTATUS=" + line).c_str());
}

void NotifyStopping()
{
    sd_notify(0, "STOPPING=1\nSTATUS=Stopping: answering the requests in flight");
}

std::vector<int> ActivatedSockets()
{
    // Takes LISTEN_FDS and LISTEN_PID out of the environment: they were meant for this process.
    const int count = sd_listen_fds(1);
    if (count < 0)
        throw std::runtime_error(std::string("the sockets handed over by systemd are unusable: ")
                                 + std::strerror(-count));
    std::vector<int> sockets;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
            throw std::runtime_error("socket " + std::to_string(fd)
                                     + " handed over by systemd is not a listening stream "
                                       "socket (a .socket unit with ListenStream= gives one)");
        sockets.push_back(fd);
    }
    return sockets;
}
