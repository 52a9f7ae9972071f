/*
 * Binds a datagram socket at a path and hands over at most one message per receive call, appended
 * to the caller's list, with poll bounding the wait.
 */
#include "notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // strncpy has cut a longer path to fit, so the length check prevents binding at a shortened,
    // different path.
    bound_ = fd_ >= 0 && path.size() < sizeof(addr.sun_path) &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
}

bool NotifySocket::receive(std::vector<std::string>& messages, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    messages.emplace_back(buf, static_cast<size_t>(n));
    return true;
}
