#pragma once
// A model's class names and the choice of the chicken and board classes among them. Pure
// functions (class_settings_from_environment aside, which reads the process environment), any
// thread.
//
// Training tools write the names into the model's metadata as the text of a Python dict,
// "{0: 'person', 1: 'bicycle'}"; some write a JSON list or object instead. The classes are
// chosen by id (AYAM_CLASS_ID, TALENAN_CLASS_ID) or by name (AYAM_CLASS_NAME,
// TALENAN_CLASS_NAME); every way of choosing a class the model does not have, or two
// settings that contradict each other, is an error: counting the wrong class is a silently
// wrong count.
#include <cstddef>
#include <string>
#include <vector>

// Longest class name kept: names are labels, and one of them goes into every error line.
constexpr size_t kMaxClassNameBytes = 256;

// Reads the "names" text: a Python dict literal with the ids 0..n-1 as keys (in any order),
// a JSON object with those ids as quoted keys, or a list (JSON or Python) of names in class
// order; strings in single or double quotes with Python's or JSON's escapes. False, with
// `why` saying what is wrong, for anything else, an empty list, a gap or a repeat among the
// ids, more than kMaxClasses names or a name longer than kMaxClassNameBytes.
bool parse_class_names(const std::string& text, std::vector<std::string>& names, std::string& why);

// "0 ayam, 1 talenan": every class with its id, control characters escaped so that a model's
// names cannot forge log lines. Past `limit` classes the rest is summed up ("... 80 in all").
std::string describe_classes(const std::vector<std::string>& names, size_t limit = 100);

// How the configuration chooses the two classes. An id counts as given only when its key was
// set (an unset key's default must not contradict a chosen name); an empty name is unset.
struct ClassSettings {
    int ayam_id = 0;
    bool ayam_id_given = false;
    std::string ayam_name;
    int talenan_id = 1;
    bool talenan_id_given = false;
    std::string talenan_name;
};

// The settings with the "given" flags taken from the process environment, where the
// configuration loader puts every key of the file: a key is given when it is set and not empty.
ClassSettings class_settings_from_environment(int ayam_id, const std::string& ayam_name,
                                              int talenan_id, const std::string& talenan_name);

struct ClassIds {
    int ayam = -1;
    int talenan = -1;
    // One line per problem, in the configuration check's form: "Invalid value for KEY:
    // \"value\" (...)". Empty when both ids are usable.
    std::vector<std::string> errors;
    bool ok() const { return errors.empty(); }
};

// Resolves the two class ids for a model of `class_count` classes, named by `names` (empty
// when the model does not name them; otherwise names.size() == class_count). A name is matched
// ignoring letter case (an exact match first; two names equal but for case are ambiguous).
ClassIds resolve_class_ids(const std::vector<std::string>& names, int class_count,
                           const ClassSettings& settings);
