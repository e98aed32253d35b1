#pragma once
// The Drive API's typed errors. They travel inside the general error value
// as its kind; callers test the kind (`is_auth_expired` and friends), never
// the text.

#include <optional>
#include <string>
#include <string_view>

#include "agent/drive-core/src/result.h"

namespace drive_core {

// The service refused the device token (401).
struct AuthExpired {
  static constexpr std::string_view kText = "device token revoked — pair this computer again";
  std::string display() const { return std::string(kText); }
  std::string debug() const { return "AuthExpired"; }
};

// The item changed on the service since it was read (422 on a write).
struct EtagMismatch {
  static constexpr std::string_view kPrefix = "file changed since it was opened: ";
  std::string message;
  std::string display() const { return std::string(kPrefix) + message; }
  std::string debug() const;  // EtagMismatch("message"), quoted and escaped
};

// The path does not exist on the service (404).
struct NotFound {
  static constexpr std::string_view kText = "drive path not found";
  std::string display() const { return std::string(kText); }
  std::string debug() const { return "NotFound"; }
};

Erro to_error(const AuthExpired& e);
Erro to_error(const EtagMismatch& e);
Erro to_error(const NotFound& e);

bool is_auth_expired(const Erro& e);
bool is_not_found(const Erro& e);
// The mismatch an error carries, with the service's message.
std::optional<EtagMismatch> as_etag_mismatch(const Erro& e);

// A text in double quotes with quotes, backslashes and control characters
// escaped, as a debug view shows it.
std::string debug_quoted(std::string_view text);

}  // namespace drive_core
