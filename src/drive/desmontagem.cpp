// Unmounting, and the Drive's part of the exit.

#include <variant>

#include "src/drive/estado.h"
#include "base/canal_unico.h"
#include "base/limite_tempo.h"

namespace lexoria::drive {

namespace {

base::Tarefa<void> desmontar_e_avisar(app::Aplicativo& app, base::Duracao limite_join,
                                      base::EnvioUnico<std::monostate> fim) {
  (void)co_await desmontar_drive(app, limite_join);
  fim.enviar({});
}

}  // namespace

base::Tarefa<Resposta<>> desmontar_drive(app::Aplicativo& app) {
  co_return co_await desmontar_drive(app, estado_drive(app).opcoes.limite_join);
}

base::Tarefa<Resposta<>> desmontar_drive(app::Aplicativo& app, base::Duracao limite_join) {
  auto& estado = estado_drive(app);
  auto vez = co_await estado.fila.entrar();
  Resposta<> resultado;
  if (auto montagem = estado.montagem.trocar(nullptr)) {
    auto desfeito = co_await estado.montador().desmontar(std::move(montagem), limite_join);
    if (!desfeito) resultado = std::unexpected(desfeito.error().mensagem());
  }
  atualizar_item_bandeja(app);
  co_return resultado;
}

base::Tarefa<void> encerrar_drive(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  // No mount may start after this one's unmount (the auto-mount may still be
  // between two attempts).
  estado.encerrando.store(true);
  estado.motor.com([](std::optional<drive_core::DriveEngine>& motor) {
    if (motor) motor->stop();
  });
  // The unmount runs as a task of its own and the exit only waits for its
  // end, so the limit holds even while a step blocks. The mapping comes off
  // first (its pending uploads within the redirector's own bound, inside
  // this limit); the server's thread then gets half the limit.
  const auto limite = estado.opcoes.limite_saida;
  auto [envio, fim] = base::canal_unico<std::monostate>();
  iniciar_tarefa(app, desmontar_e_avisar(app, limite / 2, std::move(envio)));
  (void)co_await base::com_limite(fim.receber(), limite, estado.dormidor());
}

}  // namespace lexoria::drive
