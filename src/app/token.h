#pragma once
// The device token across runs. The credential store of the system holds
// it (service = the application identifier, user "device_token"); when the
// store cannot take it, a file `~/.lexoria-helper/device_token` does,
// protected so that only this user on this computer can read it back. A
// file holding the token as plain text is still read.
//
// Every call blocks (D-Bus, files), except `lembrado` once something was
// read: from a task, run it on the blocking pool. A load beside a save sees
// either token.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "src/app/leitura_token.h"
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
  // A credential store entry that exists but is locked is no token either
  // (see `ler`).
  std::optional<std::string> carregar() const { return ler().token; }

  // What the store holds now. An entry of the credential store that exists
  // but is locked gives `trancado` and no token: the fallback file is not
  // read then, since it may hold an older pairing's token; nor while the
  // store cannot be reached after it was seen locked. Remembered for
  // `lembrado`.
  LeituraToken ler() const;

  // The last reading (of `ler`, `salvar` or `esquecer_se_for`), without
  // asking the store again; the first call reads. Frequent callers (the
  // window's state polls) use it.
  LeituraToken lembrado() const;

  // Stores `token`: in the credential store, and then removes an older
  // fallback file so it can never be read in its place; otherwise in the
  // file (folder made 0700, file 0600, replaced whole). Fails only when both
  // fail, with "falha ao salvar token: {store}; arquivo: {file}".
  base::Resultado<void> salvar(std::string_view token) const;

  // Forgets the token after the service revoked it, but only where the
  // stored token is still `token`: a newer pairing's token stays. When the
  // credential store held it, a fallback file goes too, whatever it holds,
  // so that no replaced token comes back in its place.
  void esquecer_se_for(std::string_view token) const;

  std::filesystem::path caminho_arquivo() const { return arquivo_; }

 private:
  std::optional<std::string> ler_arquivo() const;
  // `qual` names the file in the log line ("antigo", "revogado").
  void remover_arquivo(std::string_view qual) const;
  void lembrar(LeituraToken leitura) const;
  bool lembrado_trancado() const;

  std::shared_ptr<plataforma::CofreCredenciais> cofre_;
  std::shared_ptr<plataforma::ProtecaoDados> protecao_;
  std::filesystem::path arquivo_;
  mutable std::mutex mutex_memoria_;
  mutable std::optional<LeituraToken> memoria_;
};

// The store of this system: its credential store, its file protection and
// the user's real profile folder. One for the whole process.
std::shared_ptr<const ArmazemToken> armazem_do_sistema();

// The same calls on `armazem_do_sistema()`; `carregar_token` gives the
// remembered token.
std::optional<std::string> carregar_token();
LeituraToken token_lembrado();
LeituraToken reler_token();
base::Resultado<void> salvar_token(std::string_view token);
std::filesystem::path caminho_arquivo_token();

}  // namespace lexoria::app
