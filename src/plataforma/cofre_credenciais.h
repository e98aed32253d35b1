#pragma once
// The operating system's credential store: one secret per (service, user)
// pair. On Linux the Secret Service (GNOME Keyring, KWallet) through
// libsecret; on Windows the Credential Manager.
//
// Reads never ask the user anything: a locked store is a failure, not a
// password prompt, so a start at login never stops on a dialog. Every call
// blocks (D-Bus round trips): run it on the blocking pool from a task.

#include <memory>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace lexoria::plataforma {

class CofreCredenciais {
 public:
  virtual ~CofreCredenciais() = default;

  // The stored secret, exactly as stored. Fails with `not_found` when there
  // is no entry, with `transitorio` when the entry exists but is locked (it
  // opens once the user unlocks the store), and with another kind when the
  // store cannot be reached.
  virtual base::Resultado<std::string> ler(std::string_view servico,
                                           std::string_view usuario) = 0;
  // Creates the entry or replaces its secret.
  virtual base::Resultado<void> gravar(std::string_view servico,
                                       std::string_view usuario,
                                       std::string_view segredo) = 0;
  // Removes the entry; removing a missing entry succeeds.
  virtual base::Resultado<void> apagar(std::string_view servico,
                                       std::string_view usuario) = 0;
};

// The store of this system, shared by the whole process.
std::shared_ptr<CofreCredenciais> cofre_do_sistema();

}  // namespace lexoria::plataforma
