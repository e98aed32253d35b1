#pragma once
// ASCII letter-case helpers for header names and protocol words, and the
// module's short names for the shared UTF-8 helpers.

#include <string>
#include <string_view>
#include <vector>

#include "base/texto.h"

namespace drive_core::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string_view trim(std::string_view text) { return base::aparar(text); }

inline std::vector<std::string_view> split_words(std::string_view text) {
  return base::dividir_em_espacos(text);
}

inline std::string utf8_lossy(std::string_view bytes) {
  return base::decodificar_utf8_com_perdas(bytes);
}

}  // namespace drive_core::text
