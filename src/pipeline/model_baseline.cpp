#include "pipeline/model_baseline.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

std::string model_baseline_path(const std::string& model_path) {
    return model_path + ".baseline";
}

ModelBaseline read_model_baseline(const std::string& model_path, std::string* error) {
    ModelBaseline b;
    const std::string path = model_baseline_path(model_path);
    std::ifstream in(path);
    if (!in) return b;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key;
        double value = 0.0;
        if (!(fields >> key >> value) || !std::isfinite(value)) continue;
        if (key == "chicken_score_median" && value > 0.0 && value <= 1.0)
            b.chicken_score_median = value;
        else if (key == "chicken_score_p10" && value > 0.0 && value <= 1.0)
            b.chicken_score_p10 = value;
        else if (key == "chickens" && value >= 0.0)
            b.chickens = static_cast<long>(value);
    }
    if (b.chicken_score_median == 0.0 && error)
        *error = path + " holds no chicken_score_median between 0 and 1";
    return b;
}

bool write_model_baseline(const std::string& model_path, const ModelBaseline& b,
                          const std::string& measured_on, std::string& error) {
    const std::string path = model_baseline_path(model_path);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        char text[256];
        std::snprintf(text, sizeof text,
                      "chicken_score_median %.4f\nchicken_score_p10 %.4f\nchickens %ld\n",
                      b.chicken_score_median, b.chicken_score_p10, b.chickens);
        out << "# How this model scores whole chickens on frames it fits, written by\n"
            << "# tallygate-eval; the service warns when the birds it counts score far lower.\n";
        // One line, so a folder name cannot start a line of its own.
        std::string on = measured_on;
        for (char& c : on)
            if (c == '\n' || c == '\r') c = ' ';
        out << "# measured on: " << on << "\n" << text;
        if (!out.flush()) {
            error = "cannot write " + tmp + ": " + std::strerror(errno);
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
