// lang: translations from "lang.json", a JSON object whose members are language objects (a
// language code such as "ru" -> an object of key -> text).
//
// Texts are installation data and never serve as printf formats: where a text takes values, its
// placeholders are substituted by lang_subst with texts the program made (a "%n" or a run of
// "%s" in a translation prints as text or takes an argument, never touches memory).
#pragma once

#include <map>
#include <optional>
#include <string>

// Key -> text of one language; a key whose JSON value was null has no text.
struct lang_map {
    std::map<std::string, std::optional<std::string>> texts;
};

// Frees *lng when set, then makes a new map in *lng from the language object of path chosen by
// code: the value of the last member named code, else of the first member. The first text of a
// key wins; a non-string value gives its JSON text. A missing or unparsable file, or a chosen
// value that is not an object, leaves the map empty.
void lang_init(lang_map **lng, const char *path, const char *code);
// The key's text; the key itself when the map lacks it or holds no text for it; NULL for a NULL
// key. The text lives as long as the map.
const char *lang(const lang_map *lng, const char *key);
// The key's text (as lang gives it) with its placeholders substituted by the argc texts of argv,
// in a buffer shared by all calls (valid until the next call or lang_free).
const char *langf(const lang_map *lng, const char *key, int argc, const char *const *argv);
// Copy of text with each placeholder replaced by the next argument text (nothing when the
// arguments ran out): "%" with optional flags, width, precision and length letters, then one of
// the conversions d i u o x X c s f F e E g G a A. "%%" gives "%"; any other "%" (e.g. "%n")
// stays as it is. NULL text gives "".
std::string lang_subst(const char *text, int argc, const char *const *argv);
// Frees the map (and sets *lng to NULL) and the buffer of langf.
void lang_free(lang_map **lng);
