#pragma once
// Sets and unsets environment variables for one test and puts every touched
// variable back as it was when the object goes away.
#include <map>
#include <optional>
#include <string>

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    // Remembers a variable that the code under test may change, without touching it.
    void guard(const std::string& key);

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Snapshot of the whole process environment, put back as it was (variables
// added since are removed) when the object goes away. For code that copies
// arbitrary keys into the environment.
class EnvSnapshot {
  public:
    EnvSnapshot();
    ~EnvSnapshot();
    EnvSnapshot(const EnvSnapshot&) = delete;
    EnvSnapshot& operator=(const EnvSnapshot&) = delete;

  private:
    std::map<std::string, std::string> saved_;
};
