/*
 * Converts the three typed errors to the general error value and back. to_error stores the display
 * text with a kind, the is_ tests read only the kind, and as_etag_mismatch also recovers the
 * message from the text.
 */
#include "agent/drive-core/src/api/errors.h"

#include <fmt/format.h>

namespace drive_core {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string EtagMismatch::debug() const {
  return "EtagMismatch(" + debug_quoted(message) + ")";
}

Erro to_error(const AuthExpired& e) { return Erro(e.display(), TipoErro::auth_expired); }
Erro to_error(const EtagMismatch& e) { return Erro(e.display(), TipoErro::etag_mismatch); }
Erro to_error(const NotFound& e) { return Erro(e.display(), TipoErro::not_found); }

bool is_auth_expired(const Erro& e) { return e.e(TipoErro::auth_expired); }
bool is_not_found(const Erro& e) { return e.e(TipoErro::not_found); }

std::optional<EtagMismatch> as_etag_mismatch(const Erro& e) {
  if (!e.e(TipoErro::etag_mismatch)) return std::nullopt;
  std::string_view text = e.causa();
  // Undoes display(); a text without the prefix is taken whole as the message.
  if (text.starts_with(EtagMismatch::kPrefix)) text.remove_prefix(EtagMismatch::kPrefix.size());
  return EtagMismatch{std::string(text)};
}

}  // namespace drive_core
