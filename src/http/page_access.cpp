/*
 * Decides who may read a page served over HTTP: it parses accounts from a users file, checks Basic
 * credentials against crypt hashes, loads a TLS context and judges whether a page's settings are
 * acceptable. load_accounts() yields the Account list a PageAccess is built from; check() looks up
 * the header's keyed digest in good_ and, on a miss, decodes the header, hashes the password and
 * remembers a success. good_ is shared by the threads calling check() and guarded by mutex_, while
 * accounts_ and key_ stay unchanged after construction. judge_exposure() runs both loaders too,
 * but keeps just their error texts.
 */
#include "http/page_access.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

// A remembered good header is checked again after this long, so a password
// changed in the users file (and the service restarted) or an account taken
// away takes effect soon even for a client that never stops asking.
constexpr auto kRemember = std::chrono::minutes(5);
// Digests remembered at most; a crowd of different good headers is unlikely.
constexpr size_t kRememberedMax = 256;

std::string trim_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// The prefix picks the crypt scheme, so a plain password or an older hash without one of these
// prefixes is turned away before crypt_r sees it.
bool known_scheme(const std::string& hash) {
    for (const char* prefix : {"$y$", "$2b$", "$2y$", "$6$", "$gy$", "$7$"})
        if (hash.rfind(prefix, 0) == 0) return true;
    return false;
}

// A colon would end the name early in both the users file and the decoded NAME:PASSWORD pair.
// Bytes from 0x80 up pass, so UTF-8 names work; the limit of 64 counts bytes, not characters.
bool name_is_plain(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == ':') return false;
    return true;
}

std::string base64_decode(const std::string& text, bool& ok) {
    ok = false;
    // Base64 comes in groups of four characters. The cap of 1024 bounds the work for one header
    // and keeps the cast to int below in range.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return "";
    // Four characters decode to three bytes, so "YTpi" needs room for the three of "a:b".
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
    out.resize(length);
    ok = true;
    return out;
}

// Overwrites a copy of a password before its memory is given back.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Returning 0 reports a passphrase of no length, so loading an encrypted key fails instead of
// waiting for input.
int refuse_passphrase(char*, int, int, void*) {
    return 0;
}

std::string openssl_error() {
    // Takes the earliest queued error, usually nearest the cause, then empties this thread's queue
    // so that the rest cannot turn up in a later message.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown reason";
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return text.data();
}

}  // namespace

// Reading goes on after a bad line, so one run reports all of them. The result can therefore hold
// good accounts and problems together; a caller must look at problems before using accounts.
AccountsLoad load_accounts(const std::string& path) {
    AccountsLoad r;
    std::error_code ec;
    // On Linux an ifstream may open a directory and fail just at the first read, which would be
    // reported as a file without accounts.
    if (std::filesystem::is_directory(path, ec)) {
        r.problems.push_back("users file " + path + " is a directory");
        return r;
    }
    std::ifstream in(path);
    if (!in) {
        r.problems.push_back("users file " + path + " not read (" + std::strerror(errno) + ")");
        return r;
    }
    std::set<std::string> names;
    std::string line;
    // Skipped lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim_line_end(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "users file " + path + " line " + std::to_string(number);
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        Account a;
        a.name = line.substr(0, first);
        // With no second colon the count wraps to a huge value and substr stops at the end of the
        // line: "ann:$6$x" gives the hash "$6$x". With one, "ann:$6$x:metrics" has colons at 3 and
        // 8, so 8 - 3 - 1 = 4 characters are taken.
        a.hash = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
        const std::string scope = second == std::string::npos ? "" : line.substr(second + 1);
        if (!name_is_plain(a.name) || first == std::string::npos) {
            r.problems.push_back(where + ": not NAME:HASH (a name without blanks or colons)");
        } else if (!known_scheme(a.hash)) {
            r.problems.push_back(where +
                                 ": the password is not a yescrypt, bcrypt or SHA-512 hash "
                                 "(make one with --hash-password)");
        } else if (!scope.empty() && scope != "metrics") {
            r.problems.push_back(where + ": the third field may only be \"metrics\"");
        } else if (!names.insert(a.name).second) {
            // The name is inserted by the condition itself, after the other checks, so a line
            // refused earlier does not reserve its name.
            r.problems.push_back(where + ": account " + a.name + " named twice");
        } else {
            a.scope = scope.empty() ? AccountScope::Page : AccountScope::Metrics;
            r.accounts.push_back(std::move(a));
        }
    }
    // Said just when no line was refused; otherwise the line problems already explain the empty
    // list.
    if (r.accounts.empty() && r.problems.empty())
        r.problems.push_back("users file " + path + " holds no account");
    return r;
}

std::string hash_password(const std::string& password) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    // Null random bytes: libxcrypt draws them from the system.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting.data(), setting.size())) return "";
    // crypt_data takes tens of kilobytes, hence the heap. make_unique zeroes it, which crypt_r
    // needs before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r(password.c_str(), setting.data(), data.get());
    // On failure libxcrypt may return a string starting with '*' instead of null, so the leading
    // '$' is what marks a real hash.
    std::string out = hashed && hashed[0] == '$' ? hashed : "";
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return out;
}

bool password_matches(const std::string& password, const std::string& hash) {
    // crypt_r reads up to the first NUL, so without this check "abc", a NUL and anything more
    // would match the hash of "abc".
    if (!known_scheme(hash) || password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt_r takes scheme, cost and salt from its front
    // and ignores the rest.
    const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool same = false;
    // Lengths must agree first, because CRYPTO_memcmp reads hash.size() bytes from both sides. Its
    // running time does not depend on where they differ.
    if (hashed && hashed[0] == '$' && std::strlen(hashed) == hash.size())
        same = CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return same;
}

int hash_password_command(std::istream& in, std::ostream& out, std::ostream& err) {
    std::string password;
    std::getline(in, password);
    password = trim_line_end(password);
    if (password.empty()) {
        err << "no password on standard input (one line: the password)\n";
        return 1;
    }
    const std::string hash = hash_password(password);
    wipe(password);
    if (hash.empty()) {
        err << "the system's crypt library made no hash\n";
        return 1;
    }
    out << hash << "\n";
    return 0;
}

PageAccess::PageAccess(std::vector<Account> accounts) : accounts_(std::move(accounts)) {
    key_.resize(32);
    // Without random bytes the key stays empty, digest() returns "" and check() remembers nothing:
    // logins still work, at the price of a hash for each request.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32) != 1) key_.clear();
}

// HMAC-SHA-256 gives 32 raw bytes, used as the map key. It needs no lock, as key_ does not change
// after construction.
std::string PageAccess::digest(const std::string& authorization) const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (key_.empty() ||
        !HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(),
              md.data(), &length))
        return "";
    return std::string(reinterpret_cast<const char*>(md.data()), length);
}

AccessVerdict PageAccess::check(const std::string& authorization, const std::string& path) {
    // The path is compared exactly, so a metrics account is forbidden "/metrics/" as well.
    const auto scoped = [&](AccountScope scope) {
        return scope == AccountScope::Page || path == "/metrics" ? AccessVerdict::Allowed
                                                                 : AccessVerdict::Forbidden;
    };
    static const std::string kBasic = "Basic ";
    if (authorization.size() <= kBasic.size() || authorization.compare(0, 6, kBasic) != 0)
        return AccessVerdict::NeedsLogin;
    const std::string key = digest(authorization);
    // Taken before the hash is computed and used for both lookup and expiry. A hit does not extend
    // an entry: a header accepted at 12:00 is hashed again on its first request from 12:05 on.
    const auto now = std::chrono::steady_clock::now();
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto hit = good_.find(key);
        if (hit != good_.end() && hit->second.second > now) return scoped(hit->second.first);
    }
    bool ok = false;
    std::string pair = base64_decode(authorization.substr(kBasic.size()), ok);
    // The split is at the first colon, so a password may contain colons: "ann:x:y" is name "ann",
    // password "x:y".
    const auto colon = pair.find(':');
    if (!ok || colon == std::string::npos) {
        wipe(pair);
        return AccessVerdict::NeedsLogin;
    }
    const std::string name = pair.substr(0, colon);
    std::string password = pair.substr(colon + 1);
    wipe(pair);
    const Account* account = nullptr;
    for (const Account& a : accounts_)
        if (a.name == name) account = &a;
    // An unknown name costs a hash too, so that the time of a refusal does
    // not tell which names exist.
    static const std::string kNone;
    const std::string& hash =
        account ? account->hash : accounts_.empty() ? kNone : accounts_.front().hash;
    bool matches = false;
    {
        // One hash at a time: a crowd guessing passwords costs the machine
        // one core at most, never the counting's.
        static std::mutex hashing;
        // A lock apart from mutex_, so requests with a remembered header are answered while
        // another waits for its hash. Being static, it is shared by all PageAccess objects of the
        // process.
        std::lock_guard<std::mutex> lock(hashing);
        matches = password_matches(password, hash) && account;
    }
    wipe(password);
    // Past this line account is not null, since matches includes it.
    if (!matches) return AccessVerdict::NeedsLogin;
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Expired entries go first; if the map is still full it is emptied, and each client merely
        // pays for one more hash.
        if (good_.size() >= kRememberedMax) {
            for (auto it = good_.begin(); it != good_.end();)
                it = it->second.second <= now ? good_.erase(it) : std::next(it);
            if (good_.size() >= kRememberedMax) good_.clear();
        }
        good_[key] = {account->scope, now + kRemember};
    }
    return scoped(account->scope);
}

std::shared_ptr<const TlsContext> TlsContext::load(const std::string& cert_file,
                                                   const std::string& key_file,
                                                   std::string& error) {
    // Drops errors left by earlier OpenSSL calls on this thread, which openssl_error() would
    // otherwise report as the reason here.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "TLS unavailable: " + openssl_error();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A key with a passphrase would have OpenSSL ask for it on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, refuse_passphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        error = "certificate " + cert_file + " not usable (a PEM certificate chain): " +
                openssl_error();
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "key " + key_file + " not usable (a PEM key without a passphrase): " +
                openssl_error();
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "key " + key_file + " is not the key of certificate " + cert_file;
        ERR_clear_error();
    } else {
        // Partial writes let SSL_write return after part of the data, and a moving buffer lets a
        // retry pass the same bytes from another address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The new object takes over ctx and frees it in its destructor; the failing branches reach
        // SSL_CTX_free below instead. The constructor is private, so make_shared could not call
        // it.
        return std::shared_ptr<const TlsContext>(new TlsContext(ctx));
    }
    SSL_CTX_free(ctx);
    return nullptr;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

bool is_loopback_address(const std::string& bind) {
    if (bind == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, bind.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bind.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // Other host names are not resolved, so they are treated as reachable from the network.
    return false;
}

ExposureReport judge_exposure(const PageExposure& e) {
    ExposureReport r;
    const std::string bind_key = e.key_prefix + "_BIND", users_key = e.key_prefix + "_USERS_FILE",
                      cert_key = e.key_prefix + "_TLS_CERT", key_key = e.key_prefix + "_TLS_KEY",
                      open_key = e.key_prefix + "_OPEN_TO_NETWORK";
    // The named files are tried before the address is looked at, so a broken one is an error on a
    // loopback address too, and open_to_network does not excuse it.
    if (!e.users_file.empty())
        for (const std::string& p : load_accounts(e.users_file).problems)
            r.errors.push_back(users_key + ": " + p);
    if (e.tls_cert.empty() != e.tls_key.empty()) {
        r.errors.push_back(cert_key + " and " + key_key +
                           " go together: a certificate and its key, or neither");
    } else if (!e.tls_cert.empty()) {
        std::string why;
        // A trial load: the context is freed at once and just the reason is kept.
        if (!TlsContext::load(e.tls_cert, e.tls_key, why)) r.errors.push_back(cert_key + ": " + why);
    }
    if (is_loopback_address(e.bind)) return r;
    std::vector<std::string> missing;
    if (e.users_file.empty()) missing.push_back("a login (" + users_key + ")");
    if (e.tls_cert.empty())
        missing.push_back("TLS (" + cert_key + " and " + key_key +
                          "; a password sent over plain HTTP is readable on the network)");
    if (missing.empty()) return r;
    std::string what = missing[0] + (missing.size() > 1 ? " and " + missing[1] : "");
    if (e.open_to_network) {
        r.warnings.push_back("THE PAGE IS OPEN TO THE NETWORK: " + bind_key + "=" + e.bind +
                             " without " + what + ", as " + open_key +
                             "=true allows; anyone who reaches this address sees the page, "
                             "its recordings, crops and metrics");
    } else {
        r.errors.push_back(bind_key + "=" + e.bind +
                           " is not a loopback address: the page, its recordings, crops and "
                           "metrics would be open to the network without " +
                           what + ". Set them, or " + open_key +
                           "=true to serve the page openly anyway");
    }
    return r;
}
