#include "src/app/token.h"

#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"
#include "agent/drive-core/src/config/known_folders.h"
#include "base/log.h"
#include "base/servico.h"
#include "base/texto.h"
#include "src/plataforma/arquivos.h"

namespace lexoria::app {

namespace {

constexpr std::string_view USUARIO = "device_token";

auto log() { return base::logger("lexoria::app"); }

}  // namespace

ArmazemToken::ArmazemToken(std::shared_ptr<plataforma::CofreCredenciais> cofre,
                           std::shared_ptr<plataforma::ProtecaoDados> protecao,
                           std::optional<std::filesystem::path> pasta_perfil)
    : cofre_(std::move(cofre)),
      protecao_(std::move(protecao)),
      arquivo_((pasta_perfil ? *pasta_perfil / ".lexoria-helper"
                             : std::filesystem::path(".lexoria-helper")) /
               "device_token") {}

LeituraToken ArmazemToken::ler() const {
  LeituraToken leitura;
  auto segredo = cofre_->ler(base::ID_APLICATIVO, USUARIO);
  if (segredo) {
    leitura.token = std::move(*segredo);
  } else if (segredo.error().tipo() == base::TipoErro::transitorio ||
             (segredo.error().tipo() != base::TipoErro::not_found && lembrado_trancado())) {
    // An entry once seen locked is still there while the store cannot be
    // reached (its daemon restarting at login): the file is no stand-in.
    leitura.trancado = true;
  } else {
    leitura.token = ler_arquivo();
  }
  lembrar(leitura);
  return leitura;
}

LeituraToken ArmazemToken::lembrado() const {
  {
    std::lock_guard trava(mutex_memoria_);
    if (memoria_) return *memoria_;
  }
  return ler();
}

bool ArmazemToken::lembrado_trancado() const {
  std::lock_guard trava(mutex_memoria_);
  return memoria_ && memoria_->trancado;
}

void ArmazemToken::lembrar(LeituraToken leitura) const {
  std::lock_guard trava(mutex_memoria_);
  memoria_ = std::move(leitura);
}

void ArmazemToken::remover_arquivo(std::string_view qual) const {
  std::error_code ec;
  std::filesystem::remove(arquivo_, ec);
  if (ec) {
    log()->warn("não consegui apagar o arquivo de token {} {}: {}", qual, arquivo_.string(),
                drive_core::system_error(ec).mensagem());
  }
}

std::optional<std::string> ArmazemToken::ler_arquivo() const {
  auto conteudo = plataforma::ler_arquivo(arquivo_);
  if (!conteudo) return std::nullopt;
  // Loads are frequent (the page polls the Drive's state, which asks): a
  // file that does not open here is simply no token, without a log line.
  auto aberto = protecao_->desproteger(*conteudo);
  if (!aberto) return std::nullopt;
  const std::string texto = aberto->has_value() ? std::move(**aberto) : std::move(*conteudo);
  if (!base::utf8_valido(texto)) return std::nullopt;
  auto aparado = base::aparar(texto);
  if (aparado.empty()) return std::nullopt;
  return std::string(aparado);
}

base::Resultado<void> ArmazemToken::salvar(std::string_view token) const {
  auto no_cofre = cofre_->gravar(base::ID_APLICATIVO, USUARIO, token);
  if (no_cofre) {
    // A fallback file from a time the store was unavailable holds a token
    // this one replaced: left there, it would be read in this one's place
    // the day the store fails or its entry is forgotten. A locked store
    // never needed it: its entry is told apart and waited for.
    remover_arquivo("antigo");
    lembrar({.token = std::string(token)});
    return {};
  }

  auto no_arquivo = [&]() -> base::Resultado<void> {
    if (auto pasta = plataforma::criar_pasta_privada(arquivo_.parent_path()); !pasta)
      return pasta;
    auto protegido = protecao_->proteger(token);
    if (!protegido) return std::unexpected(std::move(protegido.error()));
    return drive_core::replace_file_with_bytes(arquivo_, *protegido, 0600);
  }();
  if (no_arquivo) {
    lembrar({.token = std::string(token)});
    return {};
  }
  return base::falha(fmt::format("falha ao salvar token: {}; arquivo: {}",
                                 no_cofre.error().mensagem(),
                                 no_arquivo.error().mensagem()));
}

void ArmazemToken::esquecer_se_for(std::string_view token) const {
  bool no_cofre = false;
  if (auto segredo = cofre_->ler(base::ID_APLICATIVO, USUARIO); segredo && *segredo == token) {
    no_cofre = true;
    if (auto r = cofre_->apagar(base::ID_APLICATIVO, USUARIO); !r)
      log()->warn("não consegui apagar o token revogado do cofre: {}", r.error().mensagem());
  }
  // Beside the store's entry, the file can only hold a token that entry
  // shadowed (one the store took over, or one a build that kept the file
  // left): never one this computer works with, so it goes with the entry.
  if (no_cofre || ler_arquivo() == token) remover_arquivo("revogado");
  // What is left (a newer pairing's token, or nothing) is what is remembered.
  (void)ler();
}

std::shared_ptr<const ArmazemToken> armazem_do_sistema() {
  static const auto armazem = std::make_shared<const ArmazemToken>(
      plataforma::cofre_do_sistema(), plataforma::protecao_do_sistema(),
      drive_core::system_known_folders().profile_folder());
  return armazem;
}

std::optional<std::string> carregar_token() { return armazem_do_sistema()->lembrado().token; }

LeituraToken token_lembrado() { return armazem_do_sistema()->lembrado(); }

LeituraToken reler_token() { return armazem_do_sistema()->ler(); }

base::Resultado<void> salvar_token(std::string_view token) {
  return armazem_do_sistema()->salvar(token);
}

std::filesystem::path caminho_arquivo_token() { return armazem_do_sistema()->caminho_arquivo(); }

}  // namespace lexoria::app
