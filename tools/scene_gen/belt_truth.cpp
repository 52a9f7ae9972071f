/*
 * Turns a generated clip's truth file into the number of chickens each batch must hold. Object
 * lines are first collected as (frame, class) pairs, because they are listed by object and not by
 * crossing time. They are then sorted and walked once with a running count that each board closes.
 */
#include "belt_truth.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

BeltTruth read_belt_truth(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::pair<long, int>> crossings;  // (frame, class)
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Anything else (another tool's table, a wrong file) would read as a
        // belt without crossings.
        if (number == 1 && line.rfind("# tallygate_scenegen ground truth", 0) != 0)
            throw std::runtime_error(path +
                                     ": not a ground truth file (its first line is not "
                                     "\"# tallygate_scenegen ground truth ...\")");
        if (line.rfind("object,", 0) != 0) continue;
        std::stringstream ss(line.substr(7));
        std::string id, cls, frame;
        std::getline(ss, id, ',');
        std::getline(ss, cls, ',');
        std::getline(ss, frame, ',');
        try {
            const long f = std::stol(frame);
            // An object that never crossed is dropped before its class is even parsed.
            if (f >= 0) crossings.emplace_back(f, std::stoi(cls));
        } catch (const std::exception&) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not a truth line");
        }
    }
    // In one frame, a chicken crosses before a board: the board closes it.
    std::sort(crossings.begin(), crossings.end());
    BeltTruth t;
    int open = 0;
    for (const auto& [frame, cls] : crossings) {
        if (cls == 0) {
            ++open;
            ++t.chickens;
        } else {
            ++t.boards;
            // A board with no chickens before it records no batch. Chicken, chicken, board, board,
            // chicken gives counts 2 and 1, the last one not closed by a board.
            if (open > 0) {
                t.batch_counts.push_back(open);
                t.closed_by_board.push_back(true);
            }
            open = 0;
        }
    }
    if (open > 0) {
        t.batch_counts.push_back(open);
        t.closed_by_board.push_back(false);
    }
    return t;
}
