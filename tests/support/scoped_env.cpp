/*
 * Puts environment variables back when an object goes out of scope. ScopedEnv remembers only the
 * keys changed through it, while EnvSnapshot copies the whole environment and also removes
 * variables added since.
 */
#include "scoped_env.hpp"

#include <cstdlib>

void ScopedEnv::guard(const std::string& key) {
    // Only the value before the first change counts: setting a key twice must not save the first
    // test value as the original.
    if (saved_.count(key)) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& key, const std::string& value) {
    guard(key);
    setenv(key.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& key) {
    guard(key);
    unsetenv(key.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
        if (value)
            setenv(key.c_str(), value->c_str(), 1);
        else
            unsetenv(key.c_str());
    }
}

extern char** environ;

namespace {
std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}
}  // namespace

EnvSnapshot::EnvSnapshot() : saved_(current_environment()) {}

EnvSnapshot::~EnvSnapshot() {
    // Walks a copy, because unsetenv alters environ itself.
    for (const auto& [key, value] : current_environment())
        if (!saved_.count(key)) unsetenv(key.c_str());
    for (const auto& [key, value] : saved_) setenv(key.c_str(), value.c_str(), 1);
}
