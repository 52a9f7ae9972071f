/*
 * Reads a model's class names from text written as a Python or JSON list or mapping, and settles
 * which class ids the two roles use. parse_class_names runs a cursor over the text and gives
 * either the whole list or a reason with the character position. resolve_class_ids puts both roles
 * through the same choice, by id or by name, and gathers messages rather than stopping at the
 * first bad setting. The settings also record whether an id was really set in the environment,
 * because an id left at its default must not contradict a chosen name. Names are escaped before
 * they enter a message.
 */
#include "detect/class_names.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "detect/yolo_decode.hpp"

namespace {

// A cursor over the names text. Every step checks the end first, so any text, cut anywhere,
// ends in an error and never a read past it.
class NamesReader {
  public:
    explicit NamesReader(const std::string& text) : s_(text) {}

    // One loop serves both forms: in a list the id is the position, in a mapping it is read before
    // the name. `names` is written only once everything has been accepted, so a failure part way
    // leaves no partial list.
    bool parse(std::vector<std::string>& names, std::string& why) {
        skip_blanks();
        if (at_end()) return fail("empty", why);
        const char open = s_[i_];
        if (open != '{' && open != '[') return fail("neither a list nor a mapping of names", why);
        ++i_;
        const char close = open == '{' ? '}' : ']';
        std::vector<std::string> by_id;
        std::vector<bool> seen;
        // `count` is the number of entries read so far, so a comma is demanded only from the
        // second entry on.
        for (size_t count = 0;; ++count) {
            skip_blanks();
            // An empty list or mapping also ends here, and is refused below for having no classes.
            if (!at_end() && s_[i_] == close) {
                ++i_;
                break;
            }
            if (count > 0) {
                if (at_end() || s_[i_] != ',') return fail("expected ',' or the end", why);
                ++i_;
                skip_blanks();
                // A trailing comma, which Python's literals allow.
                if (!at_end() && s_[i_] == close) {
                    ++i_;
                    break;
                }
            }
            // Checked before the entry is read, which also keeps a list's ids below kMaxClasses; a
            // mapping's ids are checked in read_id.
            if (count >= static_cast<size_t>(kMaxClasses))
                return fail("more than " + std::to_string(kMaxClasses) + " classes", why);
            size_t id = count;
            if (open == '{') {
                if (!read_id(id, why)) return false;
                skip_blanks();
                if (at_end() || s_[i_] != ':') return fail("expected ':' after a class id", why);
                ++i_;
                skip_blanks();
            }
            std::string name;
            if (!read_string(name, why)) return false;
            // read_string tests the size before it adds, so a name may come back a few bytes over
            // the cap; the exact limit is held here.
            if (name.size() > kMaxClassNameBytes)
                return fail("a name longer than " + std::to_string(kMaxClassNameBytes) + " bytes",
                            why);
            // Mapping ids may come in any order, so both vectors grow together to the highest id
            // seen. With ids 2 and 0 they reach size 3, and the gap at 1 is reported after the
            // loop.
            if (id >= by_id.size()) {
                by_id.resize(id + 1);
                seen.resize(id + 1, false);
            }
            if (seen[id]) return fail("class " + std::to_string(id) + " named twice", why);
            seen[id] = true;
            by_id[id] = std::move(name);
        }
        skip_blanks();
        if (!at_end()) return fail("text after the end", why);
        if (by_id.empty()) return fail("no classes", why);
        for (size_t id = 0; id < seen.size(); ++id)
            if (!seen[id]) return fail("class " + std::to_string(id) + " has no name", why);
        names = std::move(by_id);
        return true;
    }

  private:
    bool at_end() const { return i_ >= s_.size(); }

    void skip_blanks() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // The position counts from zero and is where the cursor stopped; for a name refused after it
    // was read, that is just past its closing quote. Returning false lets a caller report and
    // leave in one statement.
    bool fail(const std::string& what, std::string& why) const {
        why = what + " at character " + std::to_string(i_ < s_.size() ? i_ : s_.size());
        return false;
    }

    // A class id: digits, bare (Python) or in quotes (JSON object keys).
    bool read_id(size_t& id, std::string& why) {
        // The opening quote is remembered because the closing one must be the same character.
        const bool quoted = !at_end() && (s_[i_] == '"' || s_[i_] == '\'');
        const char quote = quoted ? s_[i_] : 0;
        if (quoted) ++i_;
        size_t digits = 0;
        uint64_t v = 0;
        // Nine digits at most are accepted, so `v` cannot overflow. Leading zeros count as digits:
        // 007 is read as 7, but ten zeros are refused.
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
            ++i_;
            // Ids of a valid list stay below kMaxClasses; more digits cannot be one of them.
            if (++digits > 9) return fail("a class id out of range", why);
        }
        if (digits == 0) return fail("expected a class id", why);
        if (quoted) {
            if (at_end() || s_[i_] != quote) return fail("expected a class id", why);
            ++i_;
        }
        if (v >= static_cast<uint64_t>(kMaxClasses)) return fail("a class id out of range", why);
        id = static_cast<size_t>(v);
        return true;
    }

    // Takes exactly `count` digits in either case; 4e gives 4 * 16 + 14 = 78. The callers ask for
    // 8 at most, which fits 32 bits. On failure the cursor stays at the character that did not
    // fit, so a caller that only tries must put it back.
    bool read_hex(size_t count, uint32_t& v) {
        v = 0;
        for (size_t k = 0; k < count; ++k, ++i_) {
            if (at_end()) return false;
            const char c = s_[i_];
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
            v = v * 16 + d;
        }
        return true;
    }

    // Lone surrogate halves and values past the last code point have no valid UTF-8 form, so they
    // become the replacement character U+FFFD, written as the bytes ef bf bd.
    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // A string in single or double quotes with Python's and JSON's escapes; non-ASCII text
    // (Python keeps printable letters as they are) is copied byte for byte.
    bool read_string(std::string& out, std::string& why) {
        if (at_end() || (s_[i_] != '\'' && s_[i_] != '"'))
            return fail("expected a name in quotes", why);
        const char quote = s_[i_++];
        while (true) {
            // Tested on every round, since the text may stop anywhere inside a name.
            if (at_end()) return fail("a name without its closing quote", why);
            const char c = s_[i_++];
            if (c == quote) return true;
            // Past the cap the text is refused anyway; stop copying a huge string.
            if (out.size() > kMaxClassNameBytes)
                return fail("a name longer than " + std::to_string(kMaxClassNameBytes) + " bytes",
                            why);
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash may be the last character of the text, so the end is checked again
            // before the escape letter is read.
            if (at_end()) return fail("a name without its closing quote", why);
            const char e = s_[i_++];
            uint32_t cp = 0;
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case '0':
                    out += '\0';
                    break;
                case '\\':
                case '\'':
                case '"':
                case '/':
                    out += e;
                    break;
                // The two digits are a code point, not a raw byte: \xe9 is stored as the two UTF-8
                // bytes c3 a9.
                case 'x':
                    if (!read_hex(2, cp)) return fail("a bad \\x escape", why);
                    append_utf8(out, cp);
                    break;
                case 'u':
                    if (!read_hex(4, cp)) return fail("a bad \\u escape", why);
                    // JSON writes letters beyond the first plane as two escapes.
                    if (cp >= 0xd800 && cp <= 0xdbff && i_ + 1 < s_.size() && s_[i_] == '\\' &&
                        s_[i_ + 1] == 'u') {
                        // If the second escape is not a low half, the cursor returns to its
                        // backslash and the next round decodes it by itself; the lone high half
                        // then becomes U+FFFD.
                        const size_t back = i_;
                        i_ += 2;
                        uint32_t low = 0;
                        // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200
                        // = 0x1f600.
                        if (read_hex(4, low) && low >= 0xdc00 && low <= 0xdfff)
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        else
                            i_ = back;
                    }
                    append_utf8(out, cp);
                    break;
                case 'U':
                    // Eight digits can exceed the last code point; append_utf8 replaces such a
                    // value, so the name is not refused for it.
                    if (!read_hex(8, cp)) return fail("a bad \\U escape", why);
                    append_utf8(out, cp);
                    break;
                default:
                    // Python keeps an unknown escape as it is written.
                    out += '\\';
                    out += e;
            }
        }
    }

    // A reference, not a copy: the text must outlive the reader.
    const std::string& s_;
    size_t i_ = 0;
};

// Only A to Z change, whatever the locale; bytes of non-ASCII letters stay as they are, so those
// letters still match by exact case.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A name as it may appear in one log line.
std::string printable(const std::string& s) {
    std::string out;
    // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters and pass
    // through unchanged.
    for (unsigned char ch : s) {
        if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// An id outside the list gives the number alone; choose() may pass a configured id that no class
// has.
std::string class_text(const std::vector<std::string>& names, int id) {
    std::string s = std::to_string(id);
    if (id >= 0 && static_cast<size_t>(id) < names.size())
        s += " (" + printable(names[static_cast<size_t>(id)]) + ")";
    return s;
}

std::string model_classes(const std::vector<std::string>& names, int class_count) {
    if (!names.empty()) return describe_classes(names);
    return "0 to " + std::to_string(class_count - 1) + "; the model does not name them";
}

// One role's settings, with the variable names its messages quote. `name` refers to the caller's
// string, so a Role must not outlive the settings it was built from.
struct Role {
    const char* id_key;
    const char* name_key;
    int id;
    bool id_given;
    const std::string& name;
};

// The class one role chooses, or -1 with the reason added to `errors`.
int choose(const Role& r, const std::vector<std::string>& names, int class_count,
           std::vector<std::string>& errors) {
    // Records the message and returns -1, so each refusal below is a single return.
    const auto invalid = [&](const char* key, const std::string& value, const std::string& why) {
        errors.push_back(std::string("Invalid value for ") + key + ": \"" + printable(value) +
                         "\" (" + why + ")");
        return -1;
    };
    const std::string id_text = std::to_string(r.id);
    // Without a name the id decides alone, whether set or left at its default, and must lie from 0
    // to class_count - 1.
    if (r.name.empty()) {
        if (r.id < 0 || r.id >= class_count)
            return invalid(r.id_key, id_text,
                           "allowed: a class of the model: " + model_classes(names, class_count));
        return r.id;
    }
    if (names.empty())
        return invalid(r.name_key, r.name,
                       std::string("the model does not name its classes; choose by ") + r.id_key +
                           ", 0 to " + std::to_string(class_count - 1));
    int found = -1;
    // An exact match wins before letter case is ignored, so a model with both "Board" and "board"
    // can still be chosen from by spelling.
    for (size_t i = 0; i < names.size() && found < 0; ++i)
        if (names[i] == r.name) found = static_cast<int>(i);
    if (found < 0) {
        const std::string wanted = lower(r.name);
        std::vector<int> matches;
        for (size_t i = 0; i < names.size(); ++i)
            if (lower(names[i]) == wanted) matches.push_back(static_cast<int>(i));
        // Asking for "BOARD" when the model has "Board" and "board" is refused, as picking either
        // would be a guess.
        if (matches.size() > 1)
            return invalid(r.name_key, r.name,
                           "classes " + class_text(names, matches[0]) + " and " +
                               class_text(names, matches[1]) +
                               " differ only in letter case; choose by " + r.id_key);
        if (matches.empty())
            return invalid(
                r.name_key, r.name,
                "allowed: empty or a class name of the model: " + describe_classes(names));
        found = matches[0];
    }
    // Only an id really set can conflict with the name; a default one gives way silently.
    if (r.id_given && r.id != found)
        return invalid(r.id_key, id_text,
                       std::string("class ") + class_text(names, r.id) + ", but " + r.name_key +
                           "=" + printable(r.name) + " is class " + class_text(names, found) +
                           "; set one of the two, or both to the same class");
    return found;
}

}  // namespace

// Both outputs are cleared first, so a failure leaves `names` empty and a success leaves `why`
// empty.
bool parse_class_names(const std::string& text, std::vector<std::string>& names, std::string& why) {
    names.clear();
    why.clear();
    return NamesReader(text).parse(names, why);
}

// Names past `limit` are replaced by the total: three names with a limit of 2 give "0 a, 1 b, ...
// 3 in all".
std::string describe_classes(const std::vector<std::string>& names, size_t limit) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < limit; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(i) + " " + printable(names[i]);
    }
    if (names.size() > limit) out += ", ... " + std::to_string(names.size()) + " in all";
    return out;
}

ClassSettings class_settings_from_environment(int ayam_id, const std::string& ayam_name,
                                              int talenan_id, const std::string& talenan_name) {
    // A variable set to an empty string counts as not given.
    const auto given = [](const char* key) {
        const char* v = std::getenv(key);
        return v != nullptr && *v != '\0';
    };
    ClassSettings s;
    s.ayam_id = ayam_id;
    s.ayam_id_given = given("AYAM_CLASS_ID");
    s.ayam_name = ayam_name;
    s.talenan_id = talenan_id;
    s.talenan_id_given = given("TALENAN_CLASS_ID");
    s.talenan_name = talenan_name;
    return s;
}

ClassIds resolve_class_ids(const std::vector<std::string>& names, int class_count,
                           const ClassSettings& s) {
    ClassIds ids;
    // When the names are known, their number replaces the caller's class count as the range for
    // ids.
    if (!names.empty()) class_count = static_cast<int>(names.size());
    // Both roles are chosen before any result is tested, so one run reports the mistakes in both.
    ids.ayam = choose({"AYAM_CLASS_ID", "AYAM_CLASS_NAME", s.ayam_id, s.ayam_id_given, s.ayam_name},
                      names, class_count, ids.errors);
    ids.talenan = choose({"TALENAN_CLASS_ID", "TALENAN_CLASS_NAME", s.talenan_id,
                          s.talenan_id_given, s.talenan_name},
                         names, class_count, ids.errors);
    // Compared only when both choices succeeded; two failed ones are both -1 and would look equal.
    if (ids.ok() && ids.ayam == ids.talenan) {
        // The message quotes the setting that decided the class: the name if there is one,
        // otherwise the id.
        const bool by_name = !s.talenan_name.empty();
        ids.errors.push_back(
            std::string("Invalid value for ") +
            (by_name ? "TALENAN_CLASS_NAME" : "TALENAN_CLASS_ID") + ": \"" +
            (by_name ? printable(s.talenan_name) : std::to_string(s.talenan_id)) +
            "\" (allowed: a class other than the chickens' class " + class_text(names, ids.ayam) +
            "; with both equal every detection is a board and nothing is counted)");
    }
    // The ids are handed out as a pair or not at all, so one valid id is never returned beside a
    // failed one.
    if (!ids.ok()) ids.ayam = ids.talenan = -1;
    return ids;
}
