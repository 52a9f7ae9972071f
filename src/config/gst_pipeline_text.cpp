#include "config/gst_pipeline_text.hpp"

#include <algorithm>
#include <cctype>

#include "config/app_config.hpp"

namespace {

struct Word {
    std::string text;  // quotes removed
    bool starts_link;  // the first word after a '!' (or of the pipeline)
};

// Splits at blanks and '!' outside quotes. `closed` is false when a quote is
// left open.
std::vector<Word> pipeline_words(const std::string& pipeline, bool& closed) {
    std::vector<Word> words;
    std::string current;
    bool have = false;
    bool next_starts_link = true;
    char quote = 0;
    const auto flush = [&] {
        if (!have) return;
        words.push_back({current, next_starts_link});
        next_starts_link = false;
        current.clear();
        have = false;
    };
    for (size_t i = 0; i < pipeline.size(); ++i) {
        const char ch = pipeline[i];
        if (quote) {
            if (ch == '\\' && i + 1 < pipeline.size()) {
                current += pipeline[++i];
            } else if (ch == quote) {
                quote = 0;
            } else {
                current += ch;
            }
            continue;
        }
        if (ch == '"' || ch == '\'') {
            quote = ch;
            have = true;
        } else if (ch == '!') {
            flush();
            next_starts_link = true;
        } else if (std::isspace(static_cast<unsigned char>(ch))) {
            flush();
        } else {
            current += ch;
            have = true;
        }
    }
    closed = quote == 0;
    flush();
    return words;
}

// A word that names an element: not a property, a caps string or a pad
// reference ("name." or "name.pad").
bool is_element_word(const Word& w) {
    if (!w.starts_link || w.text.empty()) return false;
    return w.text.find_first_of("=/.,()") == std::string::npos;
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Elements that receive what a camera sends now: such a pipeline drops,
// stalls and falls behind like a stream URL.
bool is_live_element(const std::string& name) {
    static const char* const kLive[] = {
        "rtspsrc",     "udpsrc",       "multiudpsrc",  "tcpclientsrc", "tcpserversrc",
        "souphttpsrc", "curlhttpsrc",  "srtsrc",       "srtclientsrc", "srtserversrc",
        "rtmpsrc",     "rtmp2src",     "ristsrc",      "rtspclientsrc", "v4l2src",
        "libcamerasrc", "webrtcbin",   "whepsrc",      "hlsdemux",     "dashdemux"};
    return std::any_of(std::begin(kLive), std::end(kLive),
                       [&](const char* live) { return name == live; });
}

bool is_password_property(const std::string& name) {
    const std::string n = lower(name);
    return n == "user-pw" || n == "proxy-pw" || n == "passphrase" || n == "password" ||
           n == "passwd";
}

}  // namespace

bool is_gst_source(const std::string& source) {
    return source.rfind(kGstSourcePrefix, 0) == 0;
}

std::string gst_pipeline_of(const std::string& source) {
    if (!is_gst_source(source)) return "";
    std::string p = source.substr(std::string(kGstSourcePrefix).size());
    const auto first = p.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = p.find_last_not_of(" \t\r\n");
    return p.substr(first, last - first + 1);
}

std::vector<std::string> gst_pipeline_elements(const std::string& pipeline) {
    bool closed = true;
    std::vector<std::string> names;
    for (const Word& w : pipeline_words(pipeline, closed))
        if (is_element_word(w)) names.push_back(w.text);
    return names;
}

bool gst_pipeline_is_live(const std::string& pipeline) {
    bool closed = true;
    for (const Word& w : pipeline_words(pipeline, closed)) {
        if (is_element_word(w) && is_live_element(lower(w.text))) return true;
        const auto eq = w.text.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower(w.text.substr(0, eq));
        const std::string value = w.text.substr(eq + 1);
        if (key == "is-live" && (lower(value) == "true" || value == "1")) return true;
        if (key == "uri" && is_live_source(value)) return true;
    }
    return false;
}

std::string gst_pipeline_problem(const std::string& pipeline) {
    if (pipeline.empty()) return "the pipeline after gst: is empty";
    bool closed = true;
    const std::vector<Word> words = pipeline_words(pipeline, closed);
    if (!closed) return "a quote in the pipeline is not closed";
    const Word* last_link = nullptr;
    for (const Word& w : words)
        if (w.starts_link) last_link = &w;
    const auto end = pipeline.find_last_not_of(" \t\r\n");
    const bool dangling = end != std::string::npos && pipeline[end] == '!';
    if (!last_link || last_link->text != "appsink" || dangling)
        return "the pipeline must end in an appsink (\"... ! videoconvert ! appsink\"): the "
               "frames are taken from there";
    return "";
}

std::string hide_passwords_in_text(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // A word: up to a blank or a quote. Inside it, a URL is shown as a
        // source is, and a password property's value is hidden whole.
        const char ch = text[i];
        if (std::isspace(static_cast<unsigned char>(ch)) || ch == '"' || ch == '\'' || ch == '!') {
            out += ch;
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               text[end] != '"' && text[end] != '\'')
            ++end;
        const std::string word = text.substr(i, end - i);
        const auto eq = word.find('=');
        if (eq != std::string::npos && is_password_property(word.substr(0, eq))) {
            out += word.substr(0, eq + 1) + "***";
            // A quoted value is hidden up to its closing quote.
            if (eq + 1 == word.size() && end < text.size() &&
                (text[end] == '"' || text[end] == '\'')) {
                const char quote = text[end];
                const auto close = text.find(quote, end + 1);
                end = close == std::string::npos ? text.size() : close + 1;
            }
            i = end;
            continue;
        }
        const auto scheme = word.find("://");
        if (scheme != std::string::npos) {
            // The URL starts at its scheme's first letter.
            size_t start = scheme;
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(word[start - 1])) ||
                                 word[start - 1] == '+' || word[start - 1] == '-' ||
                                 word[start - 1] == '.'))
                --start;
            out += word.substr(0, start) + source_for_display(word.substr(start));
        } else {
            out += word;
        }
        i = end;
    }
    return out;
}
