#include "scoped_env.hpp"

#include <cstdlib>

void ScopedEnv::guard(const std::string& key) {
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
