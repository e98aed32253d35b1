#pragma once
// A real Secret Service for tests: a private D-Bus session bus (no service
// activation, so nothing but what the test starts answers on it) with an
// unlocked GNOME Keyring on it, in a temporary folder. It becomes this
// process's session bus, so it must start before anything in the process
// connects to a session bus. The user's own bus and keyring are never
// touched.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/erro.h"
#include "base/processo.h"

namespace lexoria::plataforma::teste {

class ChaveiroDeTeste {
 public:
  // Fails (and the tests that need it skip) when dbus-daemon or
  // gnome-keyring-daemon is missing or does not come up.
  static base::Resultado<std::unique_ptr<ChaveiroDeTeste>> iniciar();
  ~ChaveiroDeTeste();

  // Stops the keyring daemon: the bus then has no Secret Service (and
  // starts none on demand). Its files stay.
  void parar_chaveiro();
  // Starts the keyring daemon, unlocked, and waits until it answers.
  base::Resultado<void> iniciar_chaveiro();

  // Locks every collection (the keyring then answers reads only with
  // locked items, and would need a password prompt to open them).
  base::Resultado<void> trancar();
  // Opens the locked collections again, as a user's login would: the
  // daemon is started anew with the keyring's password.
  base::Resultado<void> destrancar();

 private:
  ChaveiroDeTeste() = default;

  std::filesystem::path pasta_;
  std::string endereco_;
  std::optional<base::ProcessoFilho> barramento_;
  std::optional<base::ProcessoFilho> chaveiro_;
};

// The process-wide keyring, started on first use; the error when it
// cannot start. Tests call `GTEST_SKIP` (or fail under CI) on an error.
const base::Resultado<ChaveiroDeTeste*>& chaveiro_compartilhado();

// Whether tests run in CI, where a missing facility is a failure.
bool em_ci();

}  // namespace lexoria::plataforma::teste

// At the start of a test that needs the keyring: skips without one, except
// in CI, where the setup script installs it and its absence is a failure.
#define EXIGIR_CHAVEIRO()                                                     \
  do {                                                                        \
    const auto& chaveiro_ = ::lexoria::plataforma::teste::chaveiro_compartilhado(); \
    if (!chaveiro_) {                                                         \
      if (::lexoria::plataforma::teste::em_ci())                              \
        FAIL() << "Secret Service de teste indisponível: " << chaveiro_.error().mensagem(); \
      GTEST_SKIP() << "Secret Service de teste indisponível: " << chaveiro_.error().mensagem(); \
    }                                                                         \
  } while (0)

namespace lexoria::plataforma::teste {

}  // namespace lexoria::plataforma::teste
