#pragma once
// One look at the device token store.

#include <optional>
#include <string>

namespace lexoria::app {

struct LeituraToken {
  std::optional<std::string> token;
  // The credential store holds an entry it cannot open yet (a keyring still
  // locked at login): the computer is paired, the token only unreadable.
  bool trancado = false;

  bool pareado() const { return token.has_value() || trancado; }
};

}  // namespace lexoria::app
