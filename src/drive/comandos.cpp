// The bodies of the Drive commands of the front end and of the tray's
// "Abrir Lexoria Drive". They find the engine, call one operation, and turn
// every failure into the text the user sees.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "src/drive/estado.h"

namespace lexoria::drive {

Resposta<> drive_abrir(app::Aplicativo& app) {
  auto montagem = estado_drive(app).montagem.copiar();
  if (!montagem) return std::unexpected(std::string("Monte o Drive antes de abrir a pasta."));
  if (auto aberto = app.abrir_pasta(montagem->pasta_local()); !aberto) {
    return std::unexpected(aberto.error().mensagem());
  }
  return {};
}

base::Tarefa<void> manter_offline(drive_core::DriveEngine motor, std::string caminho) {
  motor.status().set_syncing(fmt::format("Baixando {}", caminho));
  auto fixar = [motor, caminho] { return motor.store().pin(caminho); };
  auto feito = co_await base::run_blocking(std::move(fixar));
  if (feito) feito = co_await motor.sync_offline_folder(caminho);
  if (feito) {
    motor.status().mark_synced();
    co_return;
  }
  motor.status().set_error(feito.error().mensagem());
  base::logger("lexoria::drive")->info("drive: falha ao manter {} offline: {}", caminho, feito.error().mensagem());
}

Resposta<> drive_fixar(app::Aplicativo& app, std::string caminho, bool fixar) {
  auto motor = garantir_drive(app);
  if (!motor) return std::unexpected(std::move(motor.error()));
  if (fixar) {
    // Answers before anything is recorded; the progress shows in the status.
    iniciar_tarefa(app, manter_offline(std::move(*motor), std::move(caminho)));
    return {};
  }
  if (auto solto = motor->store().unpin(caminho); !solto) {
    return std::unexpected(solto.error().mensagem());
  }
  return {};
}

Resposta<> drive_auto_montar(app::Aplicativo& app, bool ativo) {
  auto& estado = estado_drive(app);
  // The write happens under the configuration's lock so that two quick
  // toggles land in the file in the order they were made.
  auto salvo = estado.config.com([&](drive_core::DriveConfig& config) {
    config.auto_mount = ativo;
    return drive_core::save_config(config, estado.pastas());
  });
  if (!salvo) return std::unexpected(salvo.error().mensagem());
  ajustar_autostart(app, ativo);
  return {};
}

base::Tarefa<Resposta<std::vector<PastaDrive>>> drive_pastas(app::Aplicativo& app) {
  auto motor = co_await garantir_drive_async(app);
  if (!motor) co_return std::unexpected(std::move(motor.error()));
  auto fixadas = co_await motor->list_pinned();
  auto raiz = co_await motor->list_folder("");
  if (!raiz) {
    co_return std::unexpected(
        fmt::format("Não consegui listar as pastas: {}", raiz.error().mensagem()));
  }
  std::vector<PastaDrive> pastas;
  for (auto& no : *raiz) {
    if (!no.is_folder()) continue;
    const bool fixada = fixadas && std::ranges::find(*fixadas, no.path) != fixadas->end();
    pastas.push_back({std::move(no.name), std::move(no.path), fixada});
  }
  co_return pastas;
}

base::Tarefa<Resposta<>> drive_montar(app::Aplicativo& app) {
  co_return co_await montar_drive(app, true);
}

base::Tarefa<Resposta<>> drive_desmontar(app::Aplicativo& app) {
  co_return co_await desmontar_drive(app);
}

base::Tarefa<void> abrir_drive_da_bandeja(app::Aplicativo& app) {
  if (auto montado = co_await montar_drive(app, true); montado) (void)drive_abrir(app);
}

}  // namespace lexoria::drive
