#include "collector/collector_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "clock/local_time.hpp"
#include "config/app_config.hpp"

namespace {

bool parse_int(const std::string& text, int low, int high, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

struct Key {
    const char* name;
    std::string CollectorConfig::*text = nullptr;
    int CollectorConfig::*number = nullptr;
    int low = 0;
    int high = 0;
    bool secret = false;
};

const std::vector<Key>& keys() {
    using C = CollectorConfig;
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
    std::ifstream in(path);
    if (!in) {
        r.problems.push_back("configuration file " + path + " not read (" + std::strerror(errno) +
                             ")");
        return r;
    }
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!parse_env_line(line, key, value)) continue;
        const Key* found = nullptr;
        for (const auto& k : keys())
            if (key == k.name) found = &k;
        if (!found) {
            r.problems.push_back("unknown key " + key);
            continue;
        }
        if (found->text) {
            r.config.*found->text = value;
        } else if (!parse_int(value, found->low, found->high, r.config.*found->number)) {
            r.problems.push_back(std::string("invalid value for ") + key + ": \"" + value +
                                 "\" (a whole number from " + std::to_string(found->low) + " to " +
                                 std::to_string(found->high) + ")");
        }
    }
    const CollectorConfig& c = r.config;
    if (c.mqtt_host.empty()) r.problems.push_back("MQTT_HOST is empty");
    if (c.mqtt_client_id.empty())
        r.problems.push_back("MQTT_CLIENT_ID is empty: the broker would not keep the session");
    if (c.mqtt_topic_filter.empty()) r.problems.push_back("MQTT_TOPIC_FILTER is empty");
    if (c.mqtt_password.size() && c.mqtt_username.empty())
        r.problems.push_back("MQTT_PASSWORD is set without MQTT_USERNAME");
    if (c.pg_dbname.empty()) r.problems.push_back("PG_DBNAME is empty");
    int hour = 0, minute = 0;
    if (!parse_cutoff_time(c.daily_cutoff_time, hour, minute))
        r.problems.push_back("invalid value for DAILY_CUTOFF_TIME: \"" + c.daily_cutoff_time +
                             "\" (HH:MM, 00:00 to 23:59)");
    static const char* kSslModes[] = {"disable", "allow",     "prefer",
                                      "require", "verify-ca", "verify-full"};
    bool mode_ok = false;
    for (const char* m : kSslModes) mode_ok = mode_ok || c.pg_sslmode == m;
    if (!mode_ok)
        r.problems.push_back("invalid value for PG_SSLMODE: \"" + c.pg_sslmode +
                             "\" (disable, allow, prefer, require, verify-ca or verify-full)");
    return r;
}

std::vector<std::string> effective_settings(const CollectorConfig& config) {
    std::vector<std::string> lines;
    for (const auto& k : keys()) {
        std::string v = k.text ? config.*k.text : std::to_string(config.*k.number);
        if (k.secret && !v.empty()) v = "***";
        lines.push_back(std::string(k.name) + "=" + v);
    }
    return lines;
}

std::string pg_conninfo(const CollectorConfig& c) {
    std::string s = "dbname=" + pq_quote(c.pg_dbname) + " port=" + std::to_string(c.pg_port) +
                    " sslmode=" + pq_quote(c.pg_sslmode) + " connect_timeout=10" +
                    " application_name='tallygate-collector'";
    if (!c.pg_host.empty()) s += " host=" + pq_quote(c.pg_host);
    if (!c.pg_user.empty()) s += " user=" + pq_quote(c.pg_user);
    if (!c.pg_password.empty()) s += " password=" + pq_quote(c.pg_password);
    return s;
}
