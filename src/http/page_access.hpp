#pragma once
// Who may see a page that leaves the machine, and whether a page may leave
// it at all.
//
// Accounts come from a users file the operator writes, one account a line:
//   NAME:HASH            the page and everything on it
//   NAME:HASH:metrics    /metrics only (a Prometheus scraper's own account)
// HASH is a crypt(5) hash of the password made by the system's crypt
// library: yescrypt ($y$), bcrypt ($2b$) or SHA-512 ($6$); `--hash-password`
// of either program makes one. Blank lines and lines starting with # are
// skipped. A password is never kept, printed or logged, and neither is a
// line of the file: a wrong one is named by its number.
//
// PageAccess judges the Authorization header of each request (HTTP basic
// authentication). A hash is slow on purpose (tens of milliseconds a check)
// and a page asks for something every second, so a header once found good is
// remembered for a few minutes, as a keyed digest rather than as itself; the
// hashes of one process are made one at a time.
//
// A page leaves the machine when it listens on anything but a loopback
// address; judge_exposure() refuses that without accounts and TLS, unless
// the operator said in so many words to serve it openly.
//
// TlsContext owns an OpenSSL server context made from a certificate chain
// file and its key file (PEM, the key without a passphrase), shared by every
// connection; made once, read by any thread.
//
// Threads: PageAccess::check() from any number of threads at once; the rest
// are pure or read files only. Failures are results (problem lines), never
// exceptions.
#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

enum class AccountScope { Page, Metrics };

struct Account {
    std::string name;
    std::string hash;
    AccountScope scope = AccountScope::Page;
};

struct AccountsLoad {
    std::vector<Account> accounts;
    std::vector<std::string> problems;  // one line each; empty when usable
};

// Reads a users file; a file that cannot be read, has no account, or has a
// line that is not one (unknown scope, a hash of no known scheme, a name used
// twice) is a problem.
AccountsLoad load_accounts(const std::string& path);

// A yescrypt hash of `password` with a fresh random salt; "" on failure.
std::string hash_password(const std::string& password);
// Whether `password` is the one `hash` was made of.
bool password_matches(const std::string& password, const std::string& hash);

// `--hash-password`: one line from `in` (the password; a trailing CR or LF
// is not part of it), its hash on `out`; 0, or 1 with the reason on `err`.
int hash_password_command(std::istream& in, std::ostream& out, std::ostream& err);

enum class AccessVerdict { Allowed, NeedsLogin, Forbidden };

class PageAccess {
  public:
    explicit PageAccess(std::vector<Account> accounts);
    // For a request of `path` carrying `authorization` (its Authorization
    // header, possibly empty): Allowed; NeedsLogin (no or wrong credentials:
    // 401); Forbidden (a metrics account asking for anything but /metrics).
    AccessVerdict check(const std::string& authorization, const std::string& path);

  private:
    std::string digest(const std::string& authorization) const;

    const std::vector<Account> accounts_;
    std::string key_;  // random, this process's own
    std::mutex mutex_;
    // digest of a good header -> (its account's scope, when it is forgotten)
    std::map<std::string, std::pair<AccountScope, std::chrono::steady_clock::time_point>> good_;
};

class TlsContext {
  public:
    // The context, or null with `error` saying why (no secret in it).
    static std::shared_ptr<const TlsContext> load(const std::string& cert_file,
                                                  const std::string& key_file, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

  private:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// True for 127.0.0.0/8, ::1 and "localhost": addresses only this machine
// reaches.
bool is_loopback_address(const std::string& bind);

// A page's settings that decide who reaches it, and the prefix of the keys
// that set them (<prefix>_BIND, _USERS_FILE, _TLS_CERT, _TLS_KEY,
// _OPEN_TO_NETWORK), for the lines said about them.
struct PageExposure {
    std::string bind;
    std::string users_file;
    std::string tls_cert;
    std::string tls_key;
    bool open_to_network = false;  // the operator's explicit opt-out
    std::string key_prefix;
};

struct ExposureReport {
    std::vector<std::string> errors;    // the page must not start like this
    std::vector<std::string> warnings;  // it may, and everyone must know
};

// Loads the users file and the TLS files when named; a page that leaves the
// machine without both accounts and TLS is an error, or a warning when
// `open_to_network` says to serve it so anyway.
ExposureReport judge_exposure(const PageExposure& exposure);
