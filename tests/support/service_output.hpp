#pragma once
// The service's console lines that the end-to-end tests read back.
#include <regex>
#include <string>
#include <utility>
#include <vector>

// One counted chicken: "[time] Batch #<batch> | count: <count> | conf: <score>".
extern const std::regex kCountLine;

// (batch, count within it) of every count line in `out`, in console order.
std::vector<std::pair<int, int>> count_lines(const std::string& out);
