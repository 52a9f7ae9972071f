#pragma once
// The service manager's end of the notification socket: a datagram socket
// of the test's own, as systemd opens one per service. Owns the socket and
// its file; one thread.
#include <chrono>
#include <string>
#include <vector>

class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    // The next message if one arrives within `wait`; false otherwise.
    bool receive(std::vector<std::string>& messages, std::chrono::milliseconds wait);

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};
