#pragma once
// The ground truth of a generated clip, as the tests, the demo, the accuracy
// tool and the packaging checks read it: the one reader of the generator's
// truth file ("object,<id>,<class>,<crossing frame>,..." lines; class 0 a
// chicken, anything else a board; a crossing frame below 0: never crossed).
#include <string>
#include <vector>

struct BeltTruth {
    // Chickens between boards, in the order they cross the line: what each
    // batch must hold. Every board closes the chickens before it.
    std::vector<int> batch_counts;
    // Per batch: closed by a board, or (false) by the end of the clip.
    std::vector<bool> closed_by_board;
    int chickens = 0;  // that cross the line
    int boards = 0;
};

// Throws std::runtime_error when the file cannot be read, lacks the
// generator's first line or a line is damaged.
BeltTruth read_belt_truth(const std::string& path);
