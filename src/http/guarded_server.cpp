#include "http/guarded_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

namespace {

// Requests one connection may carry before it is closed.
constexpr size_t kRequestsPerConnection = 100;
// Connections the kernel completes and holds until the listening thread
// takes them.
constexpr int kListenBacklog = 512;

using Clock = std::chrono::steady_clock;

// Rounded up: a wait that ends before its deadline would not count as late.
int poll_ms(Clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

// Waits until `until` for `events` on `fd`.
bool wait_until(int fd, short events, Clock::time_point until) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, poll_ms(until - Clock::now()));
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

// The numeric address and port at either end of a socket.
std::pair<std::string, int> address_of(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                         : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (got != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host.data(), host.size(),
                    service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {"", 0};
    return {host.data(), std::atoi(service.data())};
}

// One connection as httplib reads and writes it, in the clear or through
// TLS. Reads are buffered and end at a deadline, so a request that trickles
// in is cut off as surely as one that never comes; writes wait for the
// client at most the write timeout.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, std::string client, int client_port, Clock::duration write_timeout)
        : fd_(fd),
          client_(std::move(client)),
          client_port_(client_port),
          write_timeout_(write_timeout) {}
    ~ConnectionStream() override {
        if (ssl_) {
            // A close notice if it goes at once; a client gone is no matter.
            if (handshaken_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    void read_until(Clock::time_point deadline) {
        deadline_ = deadline;
        expired_ = false;
    }
    bool expired() const { return expired_; }

    // The TLS handshake, due by the read deadline; false: no TLS connection.
    bool start_tls(SSL_CTX* ctx) {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
        ssl_ = SSL_new(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1) {
                handshaken_ = true;
                return true;
            }
            if (!wait_for_tls(SSL_get_error(ssl_, r), deadline_)) return false;
        }
    }

    bool is_readable() const override {
        if (offset_ < filled_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
        if (Clock::now() < deadline_ && wait_until(fd_, POLLIN, deadline_)) return true;
        expired_ = Clock::now() >= deadline_;
        return false;
    }
    bool is_writable() const override {
        return wait_until(fd_, POLLOUT, Clock::now() + write_timeout_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == filled_) {
            const ssize_t n = fill();
            if (n <= 0) return n;
            offset_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, filled_ - offset_);
        std::memcpy(ptr, buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!ssl_) {
            if (!is_writable()) return -1;
            ssize_t n;
            do n = send(fd_, ptr, size, MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            return n;
        }
        const auto until = Clock::now() + write_timeout_;
        for (;;) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) return n;
            if (!wait_for_tls(SSL_get_error(ssl_, n), until)) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = client_;
        port = client_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        std::tie(ip, port) = address_of(fd_, false);
    }
    socket_t socket() const override { return fd_; }

  private:
    // Bytes into the buffer: their count, 0 at the end, -1 on an error or
    // when the read deadline passed first.
    ssize_t fill() {
        if (!ssl_) {
            if (!is_readable()) return -1;
            ssize_t n;
            do n = recv(fd_, buffer_.data(), buffer_.size(), 0);
            while (n < 0 && errno == EINTR);
            return n;
        }
        for (;;) {
            const int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (!wait_for_tls(error, deadline_)) {
                expired_ = Clock::now() >= deadline_;
                return -1;
            }
        }
    }

    // After an SSL call that did not finish: waits until `until` for what it
    // wants; false on any other outcome.
    bool wait_for_tls(int error, Clock::time_point until) const {
        if (error == SSL_ERROR_WANT_READ) return wait_until(fd_, POLLIN, until);
        if (error == SSL_ERROR_WANT_WRITE) return wait_until(fd_, POLLOUT, until);
        return false;
    }

    const int fd_;
    const std::string client_;
    const int client_port_;
    const Clock::duration write_timeout_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    Clock::time_point deadline_{};
    mutable bool expired_ = false;
    std::array<char, 4096> buffer_{};
    size_t offset_ = 0;
    size_t filled_ = 0;
};

// The listening thread hands each accepted socket over through this queue;
// running it there and then lets the server refuse a connection before it
// waits anywhere.
class OnAcceptingThread final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

bool load_guard(const std::string& users_file, const std::string& tls_cert,
                const std::string& tls_key, GuardSettings& settings, std::string& error) {
    if (!users_file.empty()) {
        AccountsLoad accounts = load_accounts(users_file);
        if (!accounts.problems.empty()) {
            error = accounts.problems.front();
            return false;
        }
        settings.access = std::make_shared<PageAccess>(std::move(accounts.accounts));
    }
    if (!tls_cert.empty()) {
        settings.tls = TlsContext::load(tls_cert, tls_key, error);
        if (!settings.tls) return false;
    }
    return true;
}

GuardedServer::GuardedServer(GuardSettings settings) : settings_(std::move(settings)) {
    new_task_queue = [] { return new OnAcceptingThread; };
    set_read_timeout(settings_.io_timeout);
    set_write_timeout(settings_.io_timeout);
    if (!settings_.access) return;
    set_pre_routing_handler([access = settings_.access, realm = settings_.realm](
                                const httplib::Request& req, httplib::Response& res) {
        switch (access->check(req.get_header_value("Authorization"), req.path)) {
            case AccessVerdict::Allowed:
                return HandlerResponse::Unhandled;
            case AccessVerdict::Forbidden:
                res.status = 403;
                res.set_content("this account may read /metrics only\n", "text/plain");
                return HandlerResponse::Handled;
            case AccessVerdict::NeedsLogin:
                break;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"" + realm + "\", charset=\"UTF-8\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content("login required\n", "text/plain");
        return HandlerResponse::Handled;
    });
}

GuardedServer::~GuardedServer() {
    close_connections();
}

void GuardedServer::widen_backlog() {
    ::listen(svr_sock_, kListenBacklog);
}

size_t GuardedServer::open_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

// After the listening thread has stopped, so that no new one comes.
void GuardedServer::close_connections() {
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& [id, thread] : threads) thread.join();
}

void GuardedServer::reap_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint64_t id : finished_) {
            const auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
        finished_.clear();
    }
    for (auto& t : done) t.join();
}

bool GuardedServer::process_and_close_socket(socket_t fd) {
    reap_finished();
    auto [client, client_port] = address_of(fd, true);
    if (!admit(fd, client)) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    try {
        threads_.emplace(id, std::thread([this, fd, client, port = client_port, id] {
                             serve(fd, client, port, id);
                         }));
    } catch (const std::system_error&) {
        // No thread to be had: the connection is refused like one over the limits.
        open_.erase(fd);
        if (--per_client_[client] == 0) per_client_.erase(client);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return false;
    }
    return true;
}

bool GuardedServer::admit(int fd, const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& from_client = per_client_[client];
    if (closing_ || open_.size() >= static_cast<size_t>(std::max(1, settings_.max_connections)) ||
        from_client >= std::max(1, settings_.max_connections_per_client)) {
        if (from_client == 0) per_client_.erase(client);
        return false;
    }
    ++from_client;
    open_.insert(fd);
    return true;
}

void GuardedServer::serve(int fd, const std::string& client, int client_port, uint64_t id) {
    {
        ConnectionStream stream(fd, client, client_port, settings_.io_timeout);
        stream.read_until(Clock::now() + settings_.idle_timeout);
        const bool ready = !settings_.tls || stream.start_tls(settings_.tls->get());
        for (size_t left = ready ? kRequestsPerConnection : 0; left > 0; --left) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closing_) break;
            }
            // The whole request, from its first byte to the end of its body,
            // is due within the idle timeout: one that trickles in holds this
            // thread no longer than one that never comes.
            stream.read_until(Clock::now() + settings_.idle_timeout);
            bool client_closes = false;
            if (!process_request(stream, left == 1, client_closes, nullptr) || client_closes ||
                stream.expired())
                break;
        }
    }
    // Out of the set before the descriptor is closed, so that
    // close_connections() never shuts down a number reused since.
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
    if (--per_client_[client] == 0) per_client_.erase(client);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (!closing_) finished_.push_back(id);
}
