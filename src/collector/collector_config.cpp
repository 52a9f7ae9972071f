/*
 * Turns a file of KEY=value lines into a checked CollectorConfig, and renders such a config again
 * as printable lines and as a libpq connection string. One table ties each key to a struct member,
 * its range and its secrecy; loading and listing both walk it, so a row added there is read and
 * printed alike. Loading gathers problems instead of stopping at the first, except when the file
 * cannot be opened, and ends with checks that look at the finished config. The config is filled in
 * even when problems were found, so a caller has to look at those before using it.
 */
#include "collector/collector_config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "clock/local_time.hpp"
#include "config/app_config.hpp"
#include "http/page_access.hpp"

namespace {

// Leaves `out` alone unless the text is accepted: "70000" for MQTT_PORT is above 65535, so the
// port stays at 1883.
bool parse_int(const std::string& text, int low, int high, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "18x" leaves `end` on the x and is
    // refused. The range is tested on the long, before the cast to int could cut it.
    if (*end != '\0' || errno == ERANGE || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// One row per key, with exactly one of `text`, `number` and `flag` set. Readers test `text`, then
// `flag`, and otherwise follow `number` without a check, so a row with none of them would
// dereference a null member pointer. `low` and `high` matter for numbers alone.
struct Key {
    const char* name;
    std::string CollectorConfig::*text = nullptr;
    int CollectorConfig::*number = nullptr;
    int low = 0;
    int high = 0;
    bool secret = false;
    bool CollectorConfig::*flag = nullptr;
};

// The spellings the service takes for a switch.
bool parse_flag(const std::string& text, bool& out) {
    std::string lower;
    // tolower is undefined for negative values, which a plain char above 0x7f can be; hence the
    // unsigned char.
    for (unsigned char c : text) lower += static_cast<char>(std::tolower(c));
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
        out = true;
    } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0" ||
               lower.empty()) {
        out = false;
    } else {
        return false;
    }
    return true;
}

const std::vector<Key>& keys() {
    using C = CollectorConfig;
    // Built once, on the first call, so pointers to its rows stay good. The row order is also the
    // order in which effective_settings prints.
    static const std::vector<Key> k = {
        {"MQTT_HOST", &C::mqtt_host},
        {"MQTT_PORT", nullptr, &C::mqtt_port, 1, 65535},
        {"MQTT_USERNAME", &C::mqtt_username},
        {"MQTT_PASSWORD", &C::mqtt_password, nullptr, 0, 0, true},
        {"MQTT_CLIENT_ID", &C::mqtt_client_id},
        {"MQTT_TOPIC_FILTER", &C::mqtt_topic_filter},
        {"MQTT_KEEPALIVE", nullptr, &C::mqtt_keepalive_s, 5, 3600},
        {"PG_HOST", &C::pg_host},
        {"PG_PORT", nullptr, &C::pg_port, 1, 65535},
        {"PG_DBNAME", &C::pg_dbname},
        {"PG_USER", &C::pg_user},
        {"PG_PASSWORD", &C::pg_password, nullptr, 0, 0, true},
        {"PG_SSLMODE", &C::pg_sslmode},
        {"WEB_BIND", &C::web_bind},
        {"WEB_PORT", nullptr, &C::web_port, 0, 65535},
        {"WEB_USERS_FILE", &C::web_users_file},
        {"WEB_TLS_CERT", &C::web_tls_cert},
        {"WEB_TLS_KEY", &C::web_tls_key},
        {"WEB_OPEN_TO_NETWORK", nullptr, nullptr, 0, 0, false, &C::web_open_to_network},
        {"STATUS_STALE_SECONDS", nullptr, &C::status_stale_s, 10, 86400},
        {"DAILY_CUTOFF_TIME", &C::daily_cutoff_time},
        {"EVENT_MAX_DAYS_OLD", nullptr, &C::event_max_days_old, 1, 36500},
        {"EVENT_MAX_DAYS_AHEAD", nullptr, &C::event_max_days_ahead, 0, 31},
        {"COMMIT_GROUP_MESSAGES", nullptr, &C::commit_group_messages, 1, 2000},
        {"COMMIT_GROUP_MS", nullptr, &C::commit_group_ms, 0, 1000},
    };
    return k;
}

// libpq's conninfo quoting: single quotes around, backslash before ' and \.
std::string pq_quote(const std::string& v) {
    // Example: it's becomes 'it\'s', and an empty value becomes ''.
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

ConfigLoad load_collector_config(const std::string& path) {
    ConfigLoad r;
    // A folder opens as a stream that reads nothing, an empty file reads as
    // no settings: both would leave every default in force unnoticed.
    struct stat st {};
    std::string not_usable;
    // errno is read straight after the failed call, before anything else can change it. The size
    // counts for regular files alone, since a pipe also reports zero while it has data to give.
    if (::stat(path.c_str(), &st) != 0)
        not_usable = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        not_usable = "is a directory, not a file";
    else if (st.st_size == 0 && S_ISREG(st.st_mode))
        not_usable = "is empty";
    std::ifstream in;
    if (not_usable.empty()) {
        // stat succeeds on a file the user may not read, so the open can still fail and needs its
        // own test.
        in.open(path);
        if (!in) not_usable = std::strerror(errno);
    }
    if (!not_usable.empty()) {
        r.problems.push_back("configuration file " + path + " not read (" + not_usable + ")");
        // Going on would check bare defaults and add misleading lines, such as MQTT_HOST not being
        // set.
        return r;
    }
    std::vector<std::string> given;
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!parse_env_line(line, key, value)) continue;
        // Noted before the value is looked at: "MQTT_HOST=" counts as given here and is reported
        // as empty further down, not as missing.
        given.push_back(key);
        const Key* found = nullptr;
        for (const auto& k : keys())
            if (key == k.name) found = &k;
        if (!found) {
            r.problems.push_back("unknown key " + key);
            continue;
        }
        // A key given twice takes its last accepted value, as each line writes straight into the
        // config.
        if (found->text) {
            r.config.*found->text = value;
        } else if (found->flag) {
            if (!parse_flag(value, r.config.*found->flag))
                r.problems.push_back(std::string("invalid value for ") + key + ": \"" + value +
                                     "\" (true or false)");
        } else if (!parse_int(value, found->low, found->high, r.config.*found->number)) {
            r.problems.push_back(std::string("invalid value for ") + key + ": \"" + value +
                                 "\" (a whole number from " + std::to_string(found->low) + " to " +
                                 std::to_string(found->high) + ")");
        }
    }
    // getline ends the loop both at the end of the file and on a read error; only bad() tells a
    // cut-off read from a complete one.
    if (in.bad())
        r.problems.push_back("configuration file " + path + " not read to its end (" +
                             std::strerror(errno) + ")");
    // The broker and the database are this plant's own: a file that names
    // neither is not the collector's (another program's, or a stub).
    for (const char* needed : {"MQTT_HOST", "PG_DBNAME"}) {
        // Both settings have defaults, so their values cannot show that the file left them out;
        // the list of keys seen can.
        if (std::find(given.begin(), given.end(), needed) == given.end())
            r.problems.push_back(std::string(needed) + " is not set in " + path +
                                 " (see /etc/tallygate/tallygate-collector.env.example)");
    }
    const CollectorConfig& c = r.config;
    // From here on the checks see defaults and file values together, so an empty host means that
    // the file itself blanked it.
    if (c.mqtt_host.empty()) r.problems.push_back("MQTT_HOST is empty");
    if (c.mqtt_client_id.empty())
        r.problems.push_back("MQTT_CLIENT_ID is empty: the broker would not keep the session");
    if (c.mqtt_topic_filter.empty()) r.problems.push_back("MQTT_TOPIC_FILTER is empty");
    if (c.mqtt_password.size() && c.mqtt_username.empty())
        r.problems.push_back("MQTT_PASSWORD is set without MQTT_USERNAME");
    if (c.pg_dbname.empty()) r.problems.push_back("PG_DBNAME is empty");
    // Only the verdict is wanted here; hour and minute are dropped and the config keeps the text.
    int hour = 0, minute = 0;
    if (!parse_cutoff_time(c.daily_cutoff_time, hour, minute))
        r.problems.push_back("invalid value for DAILY_CUTOFF_TIME: \"" + c.daily_cutoff_time +
                             "\" (HH:MM, 00:00 to 23:59)");
    // The names libpq knows, compared exactly: "Require" is refused.
    static const char* kSslModes[] = {"disable", "allow",     "prefer",
                                      "require", "verify-ca", "verify-full"};
    bool mode_ok = false;
    for (const char* m : kSslModes) mode_ok = mode_ok || c.pg_sslmode == m;
    if (!mode_ok)
        r.problems.push_back("invalid value for PG_SSLMODE: \"" + c.pg_sslmode +
                             "\" (disable, allow, prefer, require, verify-ca or verify-full)");
    // With port zero there is no page to expose, so its address, accounts and TLS files go
    // unjudged.
    if (c.web_port != 0) {
        ExposureReport exposure = judge_exposure({c.web_bind, c.web_users_file, c.web_tls_cert,
                                                  c.web_tls_key, c.web_open_to_network, "WEB"});
        for (auto& line : exposure.errors) r.problems.push_back(std::move(line));
        r.warnings = std::move(exposure.warnings);
    }
    return r;
}

std::vector<std::string> effective_settings(const CollectorConfig& config) {
    std::vector<std::string> lines;
    for (const auto& k : keys()) {
        std::string v = k.text   ? config.*k.text
                        : k.flag ? (config.*k.flag ? "true" : "false")
                                 : std::to_string(config.*k.number);
        // An empty password is printed as empty, which shows that none is set without giving one
        // away.
        if (k.secret && !v.empty()) v = "***";
        lines.push_back(std::string(k.name) + "=" + v);
    }
    return lines;
}

// Host, user and password are left out when empty, so that libpq falls back on its own defaults
// for them. The timeout is in seconds; a caller may append another connect_timeout to override it.
std::string pg_conninfo(const CollectorConfig& c) {
    std::string s = "dbname=" + pq_quote(c.pg_dbname) + " port=" + std::to_string(c.pg_port) +
                    " sslmode=" + pq_quote(c.pg_sslmode) + " connect_timeout=10" +
                    " application_name='tallygate-collector'";
    if (!c.pg_host.empty()) s += " host=" + pq_quote(c.pg_host);
    if (!c.pg_user.empty()) s += " user=" + pq_quote(c.pg_user);
    if (!c.pg_password.empty()) s += " password=" + pq_quote(c.pg_password);
    return s;
}
