// Runs the detector over a video and writes its raw detection stream as CSV
// ("frame,x1,y1,x2,y2,score,class", frames from 0), the input of
// tallygate_replay: detection quality and counting can then be studied apart.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/videoio.hpp>
#include <string>

#include "detect/rknn_yolo.hpp"

int main(int argc, char** argv) {
    const char* usage =
        "usage: tallygate_detect_dump MODEL.onnx VIDEO [CONF=0.3] [IMGSZ=320] > dets.csv\n"
        "The detection stream goes to standard output, everything else to standard error, so\n"
        "it can be piped straight into tallygate_replay.\n";
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc < 3) {
        std::cerr << usage;
        return 2;
    }
    const float conf = argc > 3 ? std::strtof(argv[3], nullptr) : 0.3f;
    const int imgsz = argc > 4 ? std::atoi(argv[4]) : 320;
    // The detector reports its loading on standard output; here that is a diagnostic.
    std::streambuf* saved = std::cout.rdbuf(std::cerr.rdbuf());
    RKNNYOLO detector(argv[1], 1, imgsz, conf, 2, false);
    std::cout.rdbuf(saved);
    if (!detector.is_loaded()) return 1;
    cv::VideoCapture cap(argv[2], cv::CAP_FFMPEG);
    if (!cap.isOpened()) {
        std::cerr << "cannot open " << argv[2] << "\n";
        return 1;
    }
    std::printf("frame,x1,y1,x2,y2,score,class\n");
    cv::Mat frame;
    for (int f = 0; cap.read(frame); ++f) {
        for (const Detection& d : detector(frame))
            std::printf("%d,%.2f,%.2f,%.2f,%.2f,%.4f,%d\n", f, d.box[0], d.box[1], d.box[2],
                        d.box[3], d.score, d.class_id);
    }
    return 0;
}
