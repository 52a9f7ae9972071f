/*
 * Checks the steps between a model's text of class names and the two class numbers used for
 * counting. The text is parsed into one name per class, the settings are read together with a note
 * of which ids were really set, and both are then resolved into an id for ayam and one for
 * talenan. The tables pair each input with its exact result, including the wording of the
 * refusals, so rewording a message in the code means changing it here too. A refusal has to leave
 * no half result behind: no names, and no single valid id beside a wrong one.
 */
#include "detect/class_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/yolo_decode.hpp"
#include "scoped_env.hpp"

namespace {

using Names = std::vector<std::string>;

TEST(ClassNamesText, ReadsTheWaysExportersWriteThem) {
    struct Case {
        const char* name;
        std::string text;
        Names names;
    };
    const std::vector<Case> cases = {
        {"python dict", "{0: 'ayam', 1: 'talenan'}", {"ayam", "talenan"}},
        {"ids out of order", "{1: 'talenan', 0: 'ayam'}", {"ayam", "talenan"}},
        {"json list", "[\"ayam\", \"talenan\"]", {"ayam", "talenan"}},
        {"json object", "{\"0\": \"ayam\", \"1\": \"talenan\"}", {"ayam", "talenan"}},
        {"python list", "['ayam']", {"ayam"}},
        {"blanks and lines", " {\n  0 : 'a b' ,\r\n\t1:'c'\n}\n", {"a b", "c"}},
        {"trailing comma", "{0: 'a', 1: 'b',}", {"a", "b"}},
        {"apostrophe, as python writes it", "{0: \"chef's knife\"}", {"chef's knife"}},
        {"escaped quotes", R"(['it\'s', "say \"hi\""])", {"it's", "say \"hi\""}},
        {"backslash and slash", R"(["a\\b", "c\/d"])", {"a\\b", "c/d"}},
        {"python control escapes", R"({0: 'a\nb', 1: '\x09'})", {"a\nb", "\t"}},
        {"utf-8 as written", "{0: 'ayam goreng \xc3\xa9'}", {"ayam goreng \xc3\xa9"}},
        {"json unicode escapes", R"(["\u00e9", "\ud83d\udc14"])", {"\xc3\xa9", "\xf0\x9f\x90\x94"}},
        {"python wide escape", R"(['\U0001F414'])", {"\xf0\x9f\x90\x94"}},
        {"lone surrogate replaced", R"(["\ud83d!"])", {"\xef\xbf\xbd!"}},
        {"unknown escape kept", R"(['a\qb'])", {"a\\qb"}},
        {"empty name", "['']", {""}},
    };
    for (const auto& c : cases) {
        Names names;
        std::string why;
        EXPECT_TRUE(parse_class_names(c.text, names, why)) << c.name << ": " << why;
        EXPECT_EQ(names, c.names) << c.name;
    }
}

TEST(ClassNamesText, RefusesWhatIsNotOneNamePerClass) {
    // The loop runs up to and including kMaxClasses, so the list holds one name more than allowed.
    // Its syntax is otherwise valid, which leaves the count as the reason for refusal.
    std::string many = "[";
    for (int i = 0; i <= kMaxClasses; ++i) many += (i ? ", 'c" : "'c") + std::to_string(i) + "'";
    many += "]";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"blank", "  \n"},
        {"bare word", "ayam"},
        {"no classes", "{}"},
        {"empty list", "[ ]"},
        {"gap", "{0: 'a', 2: 'c'}"},
        {"not from 0", "{1: 'a'}"},
        {"twice", "{0: 'a', 0: 'b'}"},
        {"negative id", "{-1: 'a'}"},
        {"id beyond the limit", "{4096: 'a'}"},
        {"huge id", "{99999999999999999999999: 'a'}"},
        {"word as id", "{'x': 'a'}"},
        {"unquoted name", "{0: ayam}"},
        {"number as name", "[1, 2]"},
        {"missing colon", "{0 'a'}"},
        {"double comma", "['a',, 'b']"},
        {"mixed brackets", "['a'}"},
        {"unclosed", "{0: 'a'"},
        {"unclosed name", "['ab"},
        {"text after", "['a'] ['b']"},
        {"backslash at the end", "['\\"},
        {"bad hex escape", R"(['\xZZ'])"},
        {"short unicode escape", R"(["\u12"])"},
        {"name too long", "['" + std::string(kMaxClassNameBytes + 1, 'n') + "']"},
        {"too many classes", many},
    };
    for (const auto& [name, text] : cases) {
        // The vector starts with an old entry so that the test can tell a parser that clears its
        // output on refusal from one that merely leaves it alone. A caller that ignores the result
        // then finds no names instead of outdated ones.
        Names names = {"stale"};
        std::string why;
        EXPECT_FALSE(parse_class_names(text, names, why)) << name;
        EXPECT_TRUE(names.empty()) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

TEST(ClassNamesText, EveryCutOfAValidTextIsRefused) {
    // A names entry cut anywhere (a truncated file) is never taken for fewer classes.
    for (const std::string text :
         {R"({0: 'ayam', 1: "chef's knife", 2: 'x\'y'})", R"(["a\u00e9", "b\\"])"}) {
        Names names;
        std::string why;
        // The full text must parse first. Otherwise a mistake in the sample itself would make each
        // cut fail and the test would pass for the wrong reason.
        ASSERT_TRUE(parse_class_names(text, names, why)) << why;
        // Runs from the empty text up to one character short of the whole. A cut right after
        // 'ayam' is the tempting one: it ends on a complete entry, and only the absent closing
        // bracket shows that more was to come.
        for (size_t len = 0; len < text.size(); ++len)
            EXPECT_FALSE(parse_class_names(text.substr(0, len), names, why)) << text.substr(0, len);
    }
}

TEST(ClassNamesText, DescriptionEscapesControlsAndSumsUpLongLists) {
    EXPECT_EQ(describe_classes({"ayam", "talenan"}), "0 ayam, 1 talenan");
    EXPECT_EQ(describe_classes({"a\nb", "c\x7f"}), "0 a\\x0ab, 1 c\\x7f");
    // With a limit of 2 the first two classes are listed and the closing figure is the total, 4,
    // not the number left out.
    EXPECT_EQ(describe_classes({"a", "b", "c", "d"}, 2), "0 a, 1 b, ... 4 in all");
}

TEST(ClassChoice, IdsAndNamesResolveOrSayWhy) {
    const Names two = {"ayam", "talenan"};
    // Only three of the 80 names matter. They sit at 0, 14 and 43, away from the default ids 0 and
    // 1 where it counts, so a lookup that fell back to the defaults would show.
    Names coco(80);
    for (size_t i = 0; i < coco.size(); ++i) coco[i] = "class" + std::to_string(i);
    coco[0] = "person";
    coco[14] = "Ayam";
    coco[43] = "knife";
    struct Case {
        const char* name;
        Names names;
        int count;  // classes of a model without names
        ClassSettings s;
        int ayam, talenan;  // -1: refused
        std::vector<std::string> errors;
    };
    // Arguments run id, whether it was set, and name, first for ayam and then for talenan. The
    // flag is what separates a default id, which a name may override, from one that was set, which
    // has to agree with the name.
    const auto ids = [](int a, bool a_given, const char* an, int t, bool t_given, const char* tn) {
        ClassSettings s;
        s.ayam_id = a;
        s.ayam_id_given = a_given;
        s.ayam_name = an;
        s.talenan_id = t;
        s.talenan_id_given = t_given;
        s.talenan_name = tn;
        return s;
    };
    // A refusal of either class gives -1 for both, even where the other one was fine. Errors list
    // ayam before talenan, and a clash is reported against the talenan setting that caused it: the
    // name if one was given, else the id. Names match by exact case first, so "ayam" picks class 1
    // from {"Ayam", "ayam"}, while "AYAM" fits both only loosely and is refused as ambiguous.
    const std::vector<Case> cases = {
        {"defaults", two, 2, ids(0, false, "", 1, false, ""), 0, 1, {}},
        {"ids swapped", two, 2, ids(1, true, "", 0, true, ""), 1, 0, {}},
        {"defaults without names", {}, 2, ids(0, false, "", 1, false, ""), 0, 1, {}},
        {"id beyond the named classes",
         two,
         2,
         ids(2, true, "", 1, false, ""),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_ID: \"2\" (allowed: a class of the model: 0 ayam, 1 "
          "talenan)"}},
        {"id beyond unnamed classes",
         {},
         2,
         ids(0, false, "", 5, true, ""),
         -1,
         -1,
         {"Invalid value for TALENAN_CLASS_ID: \"5\" (allowed: a class of the model: 0 to 1; "
          "the model does not name them)"}},
        {"negative id",
         two,
         2,
         ids(-1, true, "", 1, false, ""),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_ID: \"-1\" (allowed: a class of the model: 0 ayam, 1 "
          "talenan)"}},
        {"names in any case", coco, 80, ids(0, false, "AYAM", 1, false, "Knife"), 14, 43, {}},
        {"default ids give way to names",
         two,
         2,
         ids(0, false, "talenan", 1, false, "ayam"),
         1,
         0,
         {}},
        {"id and name agree", two, 2, ids(1, true, "talenan", 0, true, ""), 1, 0, {}},
        {"id and name disagree",
         two,
         2,
         ids(0, true, "talenan", 1, false, "ayam"),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_ID: \"0\" (class 0 (ayam), but AYAM_CLASS_NAME=talenan "
          "is class 1 (talenan); set one of the two, or both to the same class)"}},
        {"unknown name",
         two,
         2,
         ids(0, false, "", 1, false, "board"),
         -1,
         -1,
         {"Invalid value for TALENAN_CLASS_NAME: \"board\" (allowed: empty or a class name of "
          "the model: 0 ayam, 1 talenan)"}},
        {"name without model names",
         {},
         2,
         ids(0, false, "ayam", 1, false, ""),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_NAME: \"ayam\" (the model does not name its classes; "
          "choose by AYAM_CLASS_ID, 0 to 1)"}},
        {"name and id choose the same class",
         two,
         2,
         ids(0, false, "talenan", 1, false, ""),
         -1,
         -1,
         {"Invalid value for TALENAN_CLASS_ID: \"1\" (allowed: a class other than the chickens' "
          "class 1 (talenan); with both equal every detection is a board and nothing is "
          "counted)"}},
        {"two names for one class",
         two,
         2,
         ids(0, false, "Ayam", 1, false, "AYAM"),
         -1,
         -1,
         {"Invalid value for TALENAN_CLASS_NAME: \"AYAM\" (allowed: a class other than the "
          "chickens' class 0 (ayam); with both equal every detection is a board and nothing is "
          "counted)"}},
        {"both wrong, both said",
         two,
         2,
         ids(7, true, "", 1, false, "bord"),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_ID: \"7\" (allowed: a class of the model: 0 ayam, 1 "
          "talenan)",
          "Invalid value for TALENAN_CLASS_NAME: \"bord\" (allowed: empty or a class name of the "
          "model: 0 ayam, 1 talenan)"}},
        {"exact case first",
         {"Ayam", "ayam", "talenan"},
         3,
         ids(0, false, "ayam", 2, false, ""),
         1,
         2,
         {}},
        {"names equal but for case",
         {"Ayam", "ayam", "talenan"},
         3,
         ids(0, false, "AYAM", 2, false, ""),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_NAME: \"AYAM\" (classes 0 (Ayam) and 1 (ayam) differ "
          "only in letter case; choose by AYAM_CLASS_ID)"}},
        {"control characters escaped",
         two,
         2,
         ids(0, false, "a\nb", 1, false, ""),
         -1,
         -1,
         {"Invalid value for AYAM_CLASS_NAME: \"a\\x0ab\" (allowed: empty or a class name of the "
          "model: 0 ayam, 1 talenan)"}},
    };
    for (const auto& c : cases) {
        const ClassIds r = resolve_class_ids(c.names, c.count, c.s);
        EXPECT_EQ(r.ayam, c.ayam) << c.name;
        EXPECT_EQ(r.talenan, c.talenan) << c.name;
        // Compares the full list, so the wording, the order and the number of messages are all
        // fixed.
        EXPECT_EQ(r.errors, c.errors) << c.name;
        EXPECT_EQ(r.ok(), c.errors.empty()) << c.name;
    }
}

TEST(ClassChoice, AnIdCountsAsGivenOnlyWhenItsKeyIsSet) {
    ScopedEnv env;
    env.set("AYAM_CLASS_ID", "3");
    // A key that is present but empty has to count as not set; the id passed in is then treated as
    // a default that a name may override.
    env.set("TALENAN_CLASS_ID", "");
    ClassSettings s = class_settings_from_environment(3, "ayam", 1, "");
    EXPECT_TRUE(s.ayam_id_given);
    EXPECT_FALSE(s.talenan_id_given);
    EXPECT_EQ(s.ayam_id, 3);
    EXPECT_EQ(s.ayam_name, "ayam");
    // The two keys now swap roles, so each flag is seen both true and false within the test.
    env.unset("AYAM_CLASS_ID");
    env.set("TALENAN_CLASS_ID", "1");
    s = class_settings_from_environment(0, "", 1, "talenan");
    EXPECT_FALSE(s.ayam_id_given);
    EXPECT_TRUE(s.talenan_id_given);
    EXPECT_EQ(s.talenan_name, "talenan");
}

}  // namespace
