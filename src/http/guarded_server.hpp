#pragma once
// cpp-httplib's server with its connections taken over, so that no client,
// nor a crowd of them, can keep the page from anyone else, and so that a page
// that leaves the machine can ask for a login and speak TLS.
//
// Every accepted connection is admitted or refused on the listening thread
// (httplib hands each to the virtual process_and_close_socket): at most
// max_connections_per_client open from one address and max_connections from
// all; one over either is closed at once, without an answer. An admitted one
// gets a thread of its own, started then and ended with the connection, so a
// request never waits behind another client's and an idle server holds no
// threads. A connection that sends no whole request within idle_timeout (of
// its opening or of its last answer; the TLS handshake included) is closed
// (one cut off mid-request gets a 400 first), and so is one that stops
// reading an answer for io_timeout. So a slow client holds one thread for a
// few seconds; the total is set high enough that hundreds of them, each from
// an address of its own, leave room for everyone else.
//
// With a TLS context every connection speaks TLS; with accounts every
// request must carry the credentials of one (401 with a Basic challenge
// otherwise; 403 for a metrics account asking for anything but /metrics).
// The routes are the owner's: it registers them on this object as on any
// httplib::Server, but must leave the pre-routing handler to the login check.
//
// Lifecycle: construct -> routes -> bind_to_port/bind_to_any_port ->
// widen_backlog() -> listen_after_bind() on a thread of the owner's ->
// stop() (httplib's: ends the listening) -> close_connections() (ends every
// open connection and joins their threads; also from the destructor).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "http/page_access.hpp"

struct GuardSettings {
    // Open connections at once, from everyone and from one client address;
    // each is a thread while open. A browser with the page open uses up to 6.
    int max_connections = 512;
    int max_connections_per_client = 8;
    // A connection that sends no whole request for this long is closed.
    std::chrono::seconds idle_timeout{3};
    // A client that stops reading (or sending) for this long is dropped.
    std::chrono::seconds io_timeout{5};
    std::shared_ptr<const TlsContext> tls;  // null: plain HTTP
    std::shared_ptr<PageAccess> access;     // null: no login
    std::string realm = "tallygate";        // named by the browser's login prompt
};

// Fills `settings`' access and TLS from a users file and a certificate and
// key file, each empty for none; false with `error` (no secret in it) when
// one cannot be used.
bool load_guard(const std::string& users_file, const std::string& tls_cert,
                const std::string& tls_key, GuardSettings& settings, std::string& error);

class GuardedServer final : public httplib::Server {
  public:
    explicit GuardedServer(GuardSettings settings);
    ~GuardedServer() override;

    // httplib listens with a backlog of 5: a burst of connections, a crowd's
    // or just a busy listening thread's, would have the kernel drop the
    // connection attempts of everyone else, who try again only a second or
    // more later. Listening again on the bound socket only widens the queue.
    void widen_backlog();
    void close_connections();
    // Connections open now (for tests and benches).
    size_t open_connections();

  private:
    bool process_and_close_socket(socket_t fd) override;
    bool admit(int fd, const std::string& client);
    void serve(int fd, const std::string& client, int client_port, uint64_t id);
    void reap_finished();

    const GuardSettings settings_;
    std::mutex mutex_;
    std::set<int> open_;
    std::map<std::string, int> per_client_;
    bool closing_ = false;
    uint64_t next_id_ = 0;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;
};
