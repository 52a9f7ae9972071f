// The README says what the program does: its settings table and every default it states in
// prose are what the binary prints (--print-example-config for the keys and their rules,
// --check-config for the value a run on the defaults uses), and its commands run as root,
// where images often have no sudo. With TALLYGATE_UPDATE_DOCS=1 the table is rewritten from
// the binary instead of checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"
#include "service_binary.hpp"
#include "temp_dir.hpp"

namespace {

const std::string kReadme = std::string(TALLYGATE_SOURCE_DIR) + "/README.md";
const std::string kSettingsBegin =
    "<!-- settings: written by TALLYGATE_UPDATE_DOCS=1 test_app "
    "--gtest_filter='Readme.*' from tallygate --print-example-config -->";
const std::string kSettingsEnd = "<!-- end of settings -->";

struct ReadmeSetting {
    std::string group;
    std::string help;   // the example's line of help, without what is allowed
    std::string shown;  // the default as the README states it
};

// Every key in the example's order with the default a run on the defaults uses: the
// check's value, or for paths that follow another key, the rule ("OUTPUT_DIR/tallygate.db").
// The folders and the model the check needs are given from the environment; for those the
// example's value is the default.
std::vector<std::pair<std::string, ReadmeSetting>> settings_of_the_binary() {
    TempDir dir;
    const ProcessResult example = run_tallygate({"--print-example-config"}, dir.path());
    EXPECT_EQ(example.exit_code, 0);
    write_file(dir.file("defaults.env"), "CAMERA_NAME=CC1\n");
    const ProcessResult check =
        run_tallygate({"--check-config", dir.file("defaults.env")}, dir.path(),
                      {{"OUTPUT_DIR", dir.file("out")},
                       {"SHM_DIR", dir.file("shm")},
                       {"MODEL_PATH", MODEL_FILE}});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    std::map<std::string, std::string> effective;
    for (const std::string& line : split_lines(check.out)) {
        const auto eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            effective[line.substr(0, eq)] = line.substr(eq + 1);
    }
    static const std::regex heading(R"(^# --- (.*) ---$)");
    static const std::regex key_line(R"(^#?([A-Z][A-Z0-9_]*)=(.*)$)");
    static const std::regex derived(R"( Default: ([A-Z_]+/[^ ]+)\.$)");
    std::vector<std::pair<std::string, ReadmeSetting>> out;
    std::string group, help_line;
    for (const std::string& line : split_lines(example.out)) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
            group = m[1];
        } else if (std::regex_match(line, m, key_line)) {
            const std::string key = m[1];
            ReadmeSetting s{group, help_line.substr(2, help_line.find(". Allowed:") - 2), m[2]};
            std::smatch d;
            if (std::regex_search(help_line, d, derived)) {
                s.shown = d[1];
            } else if (key != "OUTPUT_DIR" && key != "SHM_DIR" && key != "MODEL_PATH" &&
                       key != "RECORD_SHM_DIR") {
                EXPECT_TRUE(effective.count(key)) << key << " is not in the check's output";
                if (effective.count(key)) s.shown = effective[key];
            }
            if (key == "RECORD_SHM_DIR") s.shown = "SHM_DIR";
            out.emplace_back(key, s);
        } else if (line.rfind("# ", 0) == 0) {
            help_line = line;
        }
    }
    return out;
}

std::string table_cell(const std::string& value) {
    if (value.empty()) return "(empty)";
    std::string escaped;
    for (char c : value) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
    return "`" + escaped + "`";
}

std::string settings_table(const std::vector<std::pair<std::string, ReadmeSetting>>& settings) {
    std::string out = kSettingsBegin + "\n";
    std::string group;
    for (const auto& [key, s] : settings) {
        if (s.group != group) {
            group = s.group;
            out += "\n**" + group + "**\n\n| Key | Default | What it does |\n|---|---|---|\n";
        }
        std::string help = s.help;
        for (size_t at = 0; (at = help.find('|', at)) != std::string::npos; at += 2)
            help.replace(at, 1, "\\|");
        out += "| `" + key + "` | " + table_cell(s.shown) + " | " + help + " |\n";
    }
    return out + "\n" + kSettingsEnd;
}

TEST(Readme, SettingsTableAndStatedDefaultsAreThoseOfTheBinary) {
    std::string readme = read_file(kReadme);
    const auto settings = settings_of_the_binary();
    ASSERT_GT(settings.size(), 50u);
    const size_t begin = readme.find(kSettingsBegin), end = readme.find(kSettingsEnd);
    ASSERT_NE(begin, std::string::npos) << "README.md has no settings table";
    ASSERT_NE(end, std::string::npos);
    const std::string written = readme.substr(begin, end + kSettingsEnd.size() - begin);
    const std::string wanted = settings_table(settings);
    if (std::getenv("TALLYGATE_UPDATE_DOCS")) {
        readme.replace(begin, written.size(), wanted);
        write_file(kReadme, readme);
        readme = read_file(kReadme);
    } else {
        // Row by row, so that a failure names the key.
        static const std::regex row(R"(^\| `([A-Z0-9_]+)` \| (.*?) \| .* \|$)");
        std::map<std::string, std::string> stated;
        for (const std::string& line : split_lines(written)) {
            std::smatch m;
            if (std::regex_match(line, m, row)) stated[m[1]] = m[2];
        }
        for (const auto& [key, s] : settings) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(stated.count(key)) << "missing from the README's table";
            EXPECT_EQ(stated[key], table_cell(s.shown));
            stated.erase(key);
        }
        for (const auto& [key, value] : stated) ADD_FAILURE() << key << ": not a setting";
        EXPECT_EQ(written, wanted) << "rewrite with TALLYGATE_UPDATE_DOCS=1";
    }

    // Defaults stated in prose: "`KEY` (default VALUE" anywhere in the README.
    std::map<std::string, std::string> shown;
    for (const auto& [key, s] : settings) shown[key] = s.shown;
    static const std::regex prose(R"(`([A-Z][A-Z0-9_]*)` \(default `?([^`;,)]*)`?)");
    int stated_defaults = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), prose);
         it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1];
        SCOPED_TRACE("README: " + it->str());
        ASSERT_TRUE(shown.count(key)) << key << " is not a setting";
        EXPECT_EQ((*it)[2].str(), shown[key]);
        ++stated_defaults;
    }
    EXPECT_GT(stated_defaults, 3);
}

// Commands are written to run as root: root-only images and containers have no sudo.
TEST(Readme, CommandsNeedNoSudo) {
    const std::vector<std::string> lines = split_lines(read_file(kReadme));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::regex_search(lines[i], std::regex(R"((^|[\s`(|;&])sudo\s)")), false)
            << "README.md:" << i + 1 << ": " << lines[i];
}

}  // namespace
