// The program's real services and command bodies: the token store, pairing,
// the work loop and the self-update (src/app), the Drive side (src/drive), the Chrome
// clean-up (src/navegador).

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/drive-core/src/mount/linux_redirector.h"
#include "base/json_writer.h"
#include "base/servico.h"
#include "src/app/inicio.h"
#include "src/app/laco_atualizacao.h"
#include "src/app/motor_inicio.h"
#include "src/app/nome_computador.h"
#include "src/app/pareamento.h"
#include "src/app/programa.h"
#include "src/app/token.h"
#include "src/drive/drive_app.h"
#include "src/navegador/processos.h"

namespace lexoria::app {

// Fills the table of callbacks through which the application reaches its real services; each entry
// is a lambda that captures nothing and forwards to the token, pairing, work loop, update, Drive
// or Chrome code. `registrar_estados` puts shared objects on the application, and later code looks
// them up by type: the update task finds its options there, and a refused token finds its notice.
// It must run before the update task starts, which otherwise takes defaults that have no restart.
// The `corpos` entries are the command bodies, some of which turn results into JSON or errors into
// plain text.
ConfigAplicativo config_do_programa() {
  ConfigAplicativo c;
  c.id = std::string(base::ID_APLICATIVO);
  c.origem_servico = origem_web_do_servico();

  auto& s = c.servicos;
  s.carregar_token = [] { return carregar_token(); };
  s.reler_token = [] { return reler_token(); };
  s.token_lembrado = [] { return token_lembrado(); };
  s.retomar_drive = [](Aplicativo& app) { drive::reiniciar_drive(app); };
  s.registrar_estados = [](Aplicativo& app) {
    drive::registrar_estado_drive(app);
    auto pareamento = std::make_shared<ServicosPareamento>(servicos_pareamento_padrao());
    // Set on top of the defaults while the pointer is still held here; `gerenciar` takes it over
    // on the next line.
    pareamento->reiniciar_drive = [](Aplicativo& a) { drive::reiniciar_drive(a); };
    app.gerenciar(std::move(pareamento));
    // The restart callback keeps a bare pointer to the application, so the application must
    // outlive the update task that calls it.
    auto atualizacao = std::make_shared<OpcoesAtualizacao>(opcoes_atualizacao_padrao());
    // The program's shell is always the GTK one.
    if (auto* gtk = dynamic_cast<AplicativoGtk*>(&app)) atualizacao->reiniciar = [gtk] { gtk->reiniciar(); };
    app.gerenciar(std::move(atualizacao));
    // The work loop's revocation handler calls this from the blocking pool. `co_spawn` moves the
    // Drive's part onto the application's executor and returns without waiting for it, and
    // `detached` means no result comes back.
    app.gerenciar(std::make_shared<AvisoRevogacao>(AvisoRevogacao{[](Aplicativo& a) {
      boost::asio::co_spawn(a.executor(), drive::drive_revogado(a), boost::asio::detached);
    }}));
  };
  s.iniciar_drive = [](Aplicativo& app, bool pareado) { drive::iniciar_drive(app, pareado); };
  s.registrar_item_bandeja = [](Aplicativo& app, std::shared_ptr<ItemBandeja> item) {
    drive::registrar_item_bandeja(app, std::move(item));
  };
  s.abrir_drive_da_bandeja = [](Aplicativo& app) { return drive::abrir_drive_da_bandeja(app); };
  s.alternar_drive = [](Aplicativo& app) { return drive::alternar_drive(app); };
  s.encerrar_drive = [](Aplicativo& app) { return drive::encerrar_drive(app); };
  s.iniciar_motor = [](Aplicativo& app, std::string token) { iniciar_motor(app, std::move(token)); };
  s.laco_de_atualizacao = [](Aplicativo& app) { return laco_de_atualizacao(app); };
  s.matar_chromes_registrados = [] { matar_chromes_registrados(); };

  auto& k = c.corpos;
  k.nome_do_computador = [] { return nome_do_computador(); };
  // The coroutine keeps its own copy of `codigo` but only a reference to `app`, which must
  // therefore live until pairing ends.
  k.parear = [](Aplicativo& app, std::string codigo) -> base::Tarefa<RespostaCorpo<>> {
    auto r = co_await parear(app, std::move(codigo));
    if (!r) co_return std::unexpected(r.error().mensagem());
    co_return RespostaCorpo<>{};
  };
  k.drive_abrir = [](Aplicativo& app) { return drive::drive_abrir(app); };
  k.drive_fixar = [](Aplicativo& app, std::string caminho, bool fixar) {
    return drive::drive_fixar(app, std::move(caminho), fixar);
  };
  k.drive_estado = [](Aplicativo& app) {
    // `e` is a copy, so the changes below alter what the panel shows and not the Drive's own
    // state.
    auto e = drive::drive_estado(app);
#ifdef __linux__
    // The setting keeps the Windows letter; here the letter stands for a
    // folder, and that folder is what the panel names.
    if (auto pasta = drive_core::linux_mount_folder(e.ponto_de_montagem)) e.ponto_de_montagem = pasta->string();
#endif
    // While the keyring is locked the Drive cannot start: the panel says why.
    if (!e.montado && !e.erro && token_lembrado().trancado) e.erro = std::string(TEXTO_CHAVEIRO_TRANCADO);
    return base::para_json(e);
  };
  k.drive_montar = [](Aplicativo& app) { return drive::drive_montar(app); };
  k.drive_pastas = [](Aplicativo& app) -> base::Tarefa<RespostaCorpo<nlohmann::ordered_json>> {
    auto r = co_await drive::drive_pastas(app);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return base::para_json(*r);
  };
  k.drive_desmontar = [](Aplicativo& app) { return drive::drive_desmontar(app); };
  k.drive_auto_montar = [](Aplicativo& app, bool ativo) { return drive::drive_auto_montar(app, ativo); };
  return c;
}

}  // namespace lexoria::app
