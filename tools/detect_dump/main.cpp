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
    if (argc < 3) {
        std::cerr
            << "usage: tallygate_detect_dump MODEL.onnx VIDEO [CONF=0.3] [IMGSZ=320] > dets.csv\n";
        return 2;
    }
    const float conf = argc > 3 ? std::strtof(argv[3], nullptr) : 0.3f;
    const int imgsz = argc > 4 ? std::atoi(argv[4]) : 320;
    RKNNYOLO detector(argv[1], 1, imgsz, conf, 2, false);
    if (!detector.is_loaded()) return 1;
    cv::VideoCapture cap(argv[2], cv::CAP_FFMPEG);
    if (!cap.isOpened()) {
        std::cerr << "cannot open " << argv[2] << "\n";
        return 1;
    }
    cv::Mat frame;
    for (int f = 0; cap.read(frame); ++f) {
        for (const Detection& d : detector(frame))
            std::printf("%d,%.2f,%.2f,%.2f,%.2f,%.4f,%d\n", f, d.box[0], d.box[1], d.box[2],
                        d.box[3], d.score, d.class_id);
    }
    return 0;
}
