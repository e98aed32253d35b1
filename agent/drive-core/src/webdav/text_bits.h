#pragma once
// The few UTF-8 and white-space helpers the protocol code needs, in one place
// so they can follow base/texto.h.

#include <string>
#include <string_view>
#include <vector>

namespace drive_core::text {

bool utf8_valid(std::string_view bytes);
// Each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_unicode_space(char32_t c);
// Trims Unicode White_Space from both ends (bytes that are not valid UTF-8
// are never white space).
std::string_view trim(std::string_view text);
// Words separated by runs of Unicode White_Space.
std::vector<std::string_view> split_words(std::string_view text);
char ascii_lower(char c);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace drive_core::text
