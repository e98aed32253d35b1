// Mounting: the two guards, the turn among mounts and unmounts, the engine,
// the library's mount, and the finish that leaves the state consistent
// whatever happened (flag cleared, last error set or cleared, notification,
// tray text).

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "src/drive/estado.h"

namespace lexoria::drive {

namespace {

base::Tarefa<Resposta<>> montar_na_vez(app::Aplicativo& app, DriveState& estado) {
  auto vez = co_await estado.fila.entrar();
  if (estado.encerrando.load()) {
    co_return std::unexpected(
        std::string("Não consegui montar o Drive: o Lexoria Helper está sendo encerrado"));
  }
  auto motor = co_await garantir_drive_async(app);
  if (!motor) co_return std::unexpected(std::move(motor.error()));
  const auto config = estado.config.copiar();
  auto montado = co_await estado.montador().montar(*motor, config.mount_point, config.webdav_port);
  if (!montado) {
    co_return std::unexpected(
        fmt::format("Não consegui montar o Drive: {}", montado.error().mensagem()));
  }
  (void)estado.montagem.trocar(std::shared_ptr<Montagem>(std::move(*montado)));
  iniciar_tarefa(app, carregar_raiz(std::move(*motor)));
  co_return Resposta<>{};
}

}  // namespace

base::Tarefa<void> carregar_raiz(drive_core::DriveEngine motor) {
  auto raiz = co_await motor.refresh_folder("");
  if (!raiz) base::logger("lexoria::drive")->info("drive: falha ao carregar a raiz: {}", raiz.error().mensagem());
}

base::Tarefa<Resposta<>> montar_drive(app::Aplicativo& app, bool notificar_falha) {
  auto& estado = estado_drive(app);
  if (drive_esta_montado(app)) co_return Resposta<>{};
  if (estado.montando.exchange(true)) {
    co_return std::unexpected(std::string("O Drive já está sendo montado."));
  }
  Resposta<> resultado;
  try {
    resultado = co_await montar_na_vez(app, estado);
  } catch (...) {
    // A task torn down mid-mount (the runtime stopping) must not leave the
    // flag set for a next mount that will never come.
    estado.montando.store(false);
    throw;
  }
  estado.montando.store(false);
  (void)estado.erro.trocar(resultado ? std::nullopt : std::optional(resultado.error()));
  if (!resultado && notificar_falha) notificar(app, TITULO_NOTIFICACAO, resultado.error());
  atualizar_item_bandeja(app);
  co_return resultado;
}

}  // namespace lexoria::drive
