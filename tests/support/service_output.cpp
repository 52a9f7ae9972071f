/*
 * Picks count lines out of captured console text: each line must match the pattern from end to
 * end, and its two digit groups become ints.
 */
#include "service_output.hpp"

#include "process.hpp"

const std::regex kCountLine(
    R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Batch #(\d+) \| count: (\d+) \| conf: [01]\.\d+$)");

std::vector<std::pair<int, int>> count_lines(const std::string& out) {
    std::vector<std::pair<int, int>> found;
    for (const auto& line : split_lines(out)) {
        std::smatch m;
        if (std::regex_match(line, m, kCountLine))
            found.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
    }
    return found;
}
