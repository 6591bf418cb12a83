// Translations: the choice of the language object, the first text of a key, missing keys and
// files, and the substitution of placeholders by the program.
#include <gtest/gtest.h>

#include <string>

#include "lang.h"
#include "testfs.h"

namespace {

// Each case loads its own file from a fresh directory and looks up one key, so no map carries
// over. A lookup that finds nothing returns the key itself.
TEST(Lang, ChoiceOfLanguageAndTexts) {
    struct Case {
        const char *file;  // NULL: no file
        const char *code;
        const char *key;
        const char *want;
    };
    // Duplicates resolve in opposite ways: of two "en" objects the later wins (3, not 1), but of
    // two "a" texts within one object the earlier wins. The code "de" matches nothing and gets
    // "A-ru" because "ru" stands first in the file.
    const Case cases[] = {
        {R"({"ru":{"a":"A-ru"},"en":{"a":"A-en"}})", "en", "a", "A-en"},
        {R"({"ru":{"a":"A-ru"},"en":{"a":"A-en"}})", "ru", "a", "A-ru"},
        {R"({"ru":{"a":"A-ru"},"en":{"a":"A-en"}})", "de", "a", "A-ru"},        // first language
        {R"({"en":{"a":"1"},"ru":{"a":"2"},"en":{"a":"3"}})", "en", "a", "3"},  // last match
        {R"({"en":{"a":"first","a":"second"}})", "en", "a", "first"},           // first text
        {R"({"en":{"a":null}})", "en", "a", "a"},                               // no text
        {R"({"en":{"n":5,"t":true,"o":{"x":1}}})", "en", "n", "5"},
        {R"({"en":{"n":5,"t":true,"o":{"x":1}}})", "en", "t", "true"},
        {R"({"en":{"n":5,"t":true,"o":{"x":1}}})", "en", "o", R"({"x":1})"},
        {R"({"en":{"e":"caf\u00e9 \"q\"\n"}})", "en", "e", "caf\xc3\xa9 \"q\"\n"},
        {R"({"en":{"a":"A"}})", "en", "missing", "missing"},
        {R"({})", "en", "a", "a"},
        {R"({"en":"not an object"})", "en", "a", "a"},
        {R"({"en":{"a":"A"}})", nullptr, "a", "A"},  // no code: the first language
        {R"(["en",{"a":"A"}])", "en", "a", "a"},
        {R"({"en":{"a":"A")", "en", "a", "a"},  // unparsable
        {"", "en", "a", "a"},
        {nullptr, "en", "a", "a"},
    };
    for (const Case &c : cases) {
        // Null is replaced by words here because a std::string must not be built from a null
        // pointer.
        SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + " / " + (c.code ? c.code : "(null)"));
        TempDir d;
        std::string path = d.sub("lang.json");
        if (c.file) write_file(path, c.file);
        lang_map *lng = nullptr;
        lang_init(&lng, path.c_str(), c.code);
        // Even an absent or unparsable file must yield a map. Without this check, cases that
        // expect the key would also pass on a null map, as lang then returns the key too.
        ASSERT_NE(lng, nullptr);
        EXPECT_STREQ(lang(lng, c.key), c.want);
        EXPECT_EQ(lang(lng, nullptr), nullptr);
        lang_free(&lng);
        EXPECT_EQ(lng, nullptr);
    }
    // A second init replaces the map; lang on no map gives the key.
    TempDir d;
    write_file(d.sub("a.json"), R"({"en":{"k":"one"}})");
    write_file(d.sub("b.json"), R"({"en":{"j":"two"}})");
    lang_map *lng = nullptr;
    lang_init(&lng, d.sub("a.json").c_str(), "en");
    // The map is passed in again without being freed. "k" exists only in a.json, so getting the
    // key back proves that the two files are not merged.
    lang_init(&lng, d.sub("b.json").c_str(), "en");
    EXPECT_STREQ(lang(lng, "k"), "k");
    EXPECT_STREQ(lang(lng, "j"), "two");
    lang_free(&lng);
    // The first call left the pointer null, and freeing that again must be harmless.
    lang_free(&lng);
    EXPECT_STREQ(lang(nullptr, "k"), "k");
}

TEST(Lang, PlaceholdersAreFilledByTheProgram) {
    struct Case {
        const char *text;
        const char *want;
    };
    const char *args[] = {"8008", "two"};
    // Arguments are texts taken in order, whatever the conversion letter. In the width case,
    // "%5.2lu" gives 8008 unpadded, "%-08lld" gives two, and the rest find no argument and vanish.
    // "%p" and "%n" stay as written and use up nothing, so "%c" after "%p" still gets 8008.
    const Case cases[] = {
        {"port %u", "port 8008"},
        {"%s and %d then %x", "8008 and two then "},
        {"%n%n", "%n%n"},
        {"%s%s%s%s", "8008two"},
        {"100%% %", "100% %"},
        {"%5.2lu|%-08lld|%zu|%*d", "8008|two||"},
        {"%{x} %Z %", "%{x} %Z %"},
        {"%p %c", "%p 8008"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lang_subst(c.text, 2, args), c.want);
    }
    EXPECT_EQ(lang_subst(nullptr, 2, args), "");
    // With a count of 0 the array may be null.
    EXPECT_EQ(lang_subst("%s|%s", 0, nullptr), "|");

    TempDir d;
    // The J delimiter is needed because the text contains )" after %s, which would end a plain raw
    // string.
    write_file(d.sub("lang.json"), R"J({"en":{"web":"Web on %u (%s)"}})J");
    lang_map *lng = nullptr;
    lang_init(&lng, d.sub("lang.json").c_str(), "en");
    // A count of 1 hides "two", so %s becomes empty.
    const char *one = langf(lng, "web", 1, args);
    EXPECT_STREQ(one, "Web on 8008 ()");
    // A missing key serves as the text and has its own placeholders filled.
    EXPECT_STREQ(langf(lng, "missing %s", 1, args), "missing 8008");
    EXPECT_EQ(langf(lng, nullptr, 1, args), nullptr);
    // The text itself is unchanged.
    EXPECT_STREQ(lang(lng, "web"), "Web on %u (%s)");
    lang_free(&lng);
}

}  // namespace
