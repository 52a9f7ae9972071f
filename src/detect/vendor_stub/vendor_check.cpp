// The detector as the board builds it, linked against the failing stub
// runtime: it must refuse the model and say so, never report a loaded NPU.
#include <iostream>

#include "detect/rknn_yolo.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tallygate_vendor_check <model file>" << std::endl;
        return 2;
    }
    RKNNYOLO detector(argv[1], 1, 320, 0.3f, 2, false);
    if (detector.is_loaded()) {
        std::cerr << "vendor back end: the stub runtime reported a loaded model" << std::endl;
        return 1;
    }
    std::cout << "vendor back end: built; the stub runtime refused the model as it must"
              << std::endl;
    return 0;
}
