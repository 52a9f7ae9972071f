// The example configuration is printed from the table of keys: it must name
// every key once and load back to exactly the defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

// KEY -> whether the line is commented out, for every "KEY=" or "#KEY=" line.
std::map<std::string, bool> assignments(const std::vector<std::string>& lines) {
    std::map<std::string, bool> keys;
    for (const std::string& line : lines) {
        const bool commented = !line.empty() && line[0] == '#';
        const std::string body = commented ? line.substr(1) : line;
        const auto eq = body.find('=');
        if (eq == std::string::npos || eq == 0 || body.find(' ') < eq) continue;
        EXPECT_EQ(keys.count(body.substr(0, eq)), 0u) << "twice: " << line;
        keys[body.substr(0, eq)] = commented;
    }
    return keys;
}

TEST(ExampleConfig, NamesEveryKeyOnceWithHelpAndHeading) {
    const std::vector<std::string> lines = example_config_lines();
    const auto keys = assignments(lines);
    for (const ConfigKey& k : config_keys()) {
        SCOPED_TRACE(k.key);
        ASSERT_EQ(keys.count(k.key), 1u);
        // Derived paths and the alias stay commented: set, they would pin the
        // path and OUTPUT_DIR or SHM_DIR would no longer move it.
        const bool must_comment =
            k.kind == KeyKind::Derived || std::string(k.key) == "RECORD_SHM_DIR";
        EXPECT_EQ(keys.at(k.key), must_comment);
        EXPECT_NE(std::string(k.group), "");
    }
    EXPECT_EQ(keys.size(), config_keys().size()) << "a line for a key the loader does not read";
    // Each assignment follows its one help line.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty() || lines[i].find('=') == std::string::npos || lines[i][0] == ' ')
            continue;
        const std::string body = lines[i][0] == '#' ? lines[i].substr(1) : lines[i];
        if (body.find(' ') < body.find('=')) continue;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(lines[i - 1].rfind("# ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i - 1].find("Allowed: "), std::string::npos) << lines[i - 1];
    }
}

TEST(ExampleConfig, LoadsBackToTheDefaultsAndPassesValidation) {
    EnvSnapshot snapshot;
    for (const ConfigKey& k : config_keys()) unsetenv(k.key);
    unsetenv("ENV_FILE");
    TempDir dir;
    std::string text;
    for (const std::string& line : example_config_lines()) text += line + "\n";
    write_file(dir.file("example.env"), text);

    AppConfig loaded;
    EXPECT_TRUE(loaded.load_from_env(dir.file("example.env").c_str()).empty());
    AppConfig defaults;
    defaults.load_from_env(dir.file("absent.env").c_str());  // derives the paths only
    for (const ConfigKey& k : config_keys())
        EXPECT_EQ(config_value_text(loaded, k), config_value_text(defaults, k)) << k.key;
    const ConfigReport report = validate_config(loaded);
    EXPECT_TRUE(report.errors.empty()) << ::testing::PrintToString(report.errors);
    EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);
}

}  // namespace
