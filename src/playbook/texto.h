#pragma once
// The one form in which playbook strings, page texts, selectors and URLs are
// compared: blanks collapsed, Unicode lower case, Portuguese accents folded to
// ASCII. Pure functions over UTF-8; an ill-formed byte sequence is read as
// U+FFFD, so a page that sends broken text can never make a comparison throw
// or slip past a rule through a byte the lower-casing did not see.

#include <string>
#include <string_view>

namespace lexoria {

// Collapses every run of Unicode White_Space into one blank (none at either
// end), lower-cases the whole text with the full mapping (final sigma, "İ"
// becoming "i" plus a combining dot) and folds accents with `dobrar_acentos`.
std::string normalizar_texto(std::string_view texto);

// Replaces à-ä, ç, è-ë, ì-ï, ò-ö and ù-ü by their ASCII letter; every other
// character, including å, ñ, ø and combining marks, passes unchanged. Lower
// case only: capitals are the lower-casing's job.
std::string dobrar_acentos(std::string_view texto);

// The full Unicode lower-case mapping of the whole text, in the root locale
// so a Turkish or Lithuanian desktop compares like any other.
std::string minusculas(std::string_view texto);

}  // namespace lexoria
