#pragma once
// The device token across runs. The credential store of the system holds
// it (service = the application identifier, user "device_token"); when the
// store cannot take it, a file `~/.lexoria-helper/device_token` does,
// protected so that only this user on this computer can read it back. A
// file holding the token as plain text is still read.
//
// Every call blocks (D-Bus, files): from a task, run it on the blocking
// pool. No call takes a lock; a load beside a save sees either token.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "src/plataforma/cofre_credenciais.h"
#include "src/plataforma/protecao_dados.h"

namespace lexoria::app {

class ArmazemToken {
 public:
  // `pasta_perfil`: the user's profile folder; nullopt when unknown, and the
  // file is then looked for relative to the working folder.
  ArmazemToken(std::shared_ptr<plataforma::CofreCredenciais> cofre,
               std::shared_ptr<plataforma::ProtecaoDados> protecao,
               std::optional<std::filesystem::path> pasta_perfil);

  // The stored token, or nullopt. Never fails and never writes: any failure
  // means no token. The credential store's secret is returned exactly as
  // stored; the file's content is trimmed of Unicode white space and must be
  // UTF-8 and not empty. A protected file that does not open here (another
  // computer's or user's) holds no token.
  std::optional<std::string> carregar() const;

  // Stores `token`: in the credential store, and then removes an older
  // fallback file so it can never be read in its place; otherwise in the
  // file (folder made 0700, file 0600, replaced whole). Fails only when both
  // fail, with "falha ao salvar token: {store}; arquivo: {file}".
  base::Resultado<void> salvar(std::string_view token) const;

  // Forgets the token after the service revoked it, but only where the
  // stored token is still `token`: a newer pairing's token stays.
  void esquecer_se_for(std::string_view token) const;

  std::filesystem::path caminho_arquivo() const { return arquivo_; }

 private:
  std::optional<std::string> ler_arquivo() const;

  std::shared_ptr<plataforma::CofreCredenciais> cofre_;
  std::shared_ptr<plataforma::ProtecaoDados> protecao_;
  std::filesystem::path arquivo_;
};

// The store of this system: its credential store, its file protection and
// the user's real profile folder. One for the whole process.
std::shared_ptr<const ArmazemToken> armazem_do_sistema();

// The same calls on `armazem_do_sistema()`.
std::optional<std::string> carregar_token();
base::Resultado<void> salvar_token(std::string_view token);
std::filesystem::path caminho_arquivo_token();

}  // namespace lexoria::app
