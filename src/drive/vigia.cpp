// The background tasks that keep the Drive mounted: the watcher (revoked
// pairing every 5 s, the server's health every 25 s), the auto-mount at
// start-up, the tray's toggle and the remount after pairing.

#include <cstdint>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/http_cliente.h"
#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "src/drive/estado.h"

namespace lexoria::drive {

namespace {

constexpr std::chrono::seconds TICK{5};
constexpr std::uint32_t TICKS_POR_VERIFICACAO = 5;
constexpr int TENTATIVAS_AUTO = 6;
constexpr std::chrono::seconds PAUSA_AUTO{10};
constexpr std::chrono::seconds LIMITE_JOIN_REMONTAGEM{2};

// Only our own server answers 207 to a PROPFIND on the mount's prefix; a
// bare connect would also pass when another program took the port.
bool servidor_responde(const Montagem& montagem, std::chrono::milliseconds limite) {
  static const base::ClienteHttp cliente(base::ConfigCliente{.tempo_conexao = limite,
                                                             .tempo_total = limite});
  base::Requisicao pedido;
  pedido.metodo = "PROPFIND";
  pedido.url = fmt::format("http://127.0.0.1:{}{}/", montagem.porta(), montagem.prefixo());
  pedido.cabecalhos = {{"Depth", "0"}};
  auto resposta = cliente.enviar(pedido);
  return resposta && resposta->status == 207;
}

// The engine found the pairing revoked.
base::Tarefa<bool> tratar_revogacao(app::Aplicativo& app, DriveState& estado) {
  const bool revogado = estado.motor.com([](const std::optional<drive_core::DriveEngine>& m) {
    return m && m->is_revoked();
  });
  if (!revogado) co_return false;
  co_await drive_revogado(app);
  co_return true;
}

// The server of the mount stopped answering: take the mount apart without
// waiting for its server's thread, and mount again.
base::Tarefa<void> verificar_montagem(app::Aplicativo& app, DriveState& estado) {
  auto montagem = estado.montagem.copiar();
  if (!montagem) co_return;
  const auto limite = estado.opcoes.limite_verificacao;
  // The server answering is not enough: a dead rclone leaves a folder that
  // says "Transport endpoint is not connected", or a plain local one.
  auto montador = estado.opcoes.montador;
  auto verificar = [montagem, montador, limite] {
    if (!servidor_responde(*montagem, limite)) return 1;
    return montador->viva(*montagem) ? 0 : 2;
  };
  const int falha = co_await base::run_blocking(std::move(verificar));
  if (falha == 0) co_return;
  if (falha == 1) {
    base::logger("lexoria::drive")->info("drive: servidor WebDAV não responde na porta {}, remontando",
               montagem->porta());
  } else {
    base::logger("lexoria::drive")->info("drive: a montagem em {} não responde, remontando", montagem->ponto());
  }
  {
    auto vez = co_await estado.fila.entrar();
    // Only the mount that was checked: an unmount or remount may have
    // replaced it meanwhile.
    const bool tirada = estado.montagem.com([&](std::shared_ptr<Montagem>& atual) {
      if (atual != montagem) return false;
      atual.reset();
      return true;
    });
    // Taken apart with a short wait for its thread, so the mapping never
    // stays pointing at a server that is gone, even if the remount fails.
    // Not taken: a user's unmount came first, and stays.
    if (!tirada) co_return;
    atualizar_item_bandeja(app);
    (void)co_await estado.montador().desmontar(std::move(montagem), LIMITE_JOIN_REMONTAGEM);
  }
  montagem.reset();
  if (estado.encerrando.load()) co_return;
  (void)co_await montar_drive(app, true);
}

// What the watcher knows of the service between ticks.
struct Conexao {
  bool sem_conexao = false;
  bool modo_pendente = false;  // the mount has yet to follow the last change
};

// The engine lost the service, or found it again. Offline the mount refuses
// every change at once: a save accepted then could never be uploaded. The
// user hears of each outage once; a mode change that failed is tried again
// on the next tick.
base::Tarefa<void> acompanhar_conexao(app::Aplicativo& app, DriveState& estado,
                                      Conexao& conexao) {
  const bool offline = estado.motor.com([](const std::optional<drive_core::DriveEngine>& m) {
    return m && !m->is_online();
  });
  if (offline != conexao.sem_conexao) {
    conexao.sem_conexao = offline;
    conexao.modo_pendente = true;
    base::logger("lexoria::drive")->info("drive: {}",
               offline ? "sem conexão com o serviço; o Drive fica só leitura"
                       : "conexão de volta; o Drive aceita alterações de novo");
    if (offline && drive_esta_montado(app)) {
      notificar(app, TITULO_NOTIFICACAO, "Montado, sem conexão: só as pastas offline abrem.");
    }
  }
  if (!conexao.modo_pendente) co_return;
  auto ponto = estado.config.com([](const drive_core::DriveConfig& c) { return c.mount_point; });
  auto vez = co_await estado.fila.entrar();
  auto feito = co_await estado.montador().somente_leitura(std::move(ponto), offline);
  conexao.modo_pendente = !feito;
  if (!feito) {
    base::logger("lexoria::drive")->info("drive: o Drive não mudou para {}: {}",
               offline ? "só leitura" : "leitura e escrita", feito.error().mensagem());
  }
}

}  // namespace

base::Tarefa<void> drive_revogado(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  if (estado.revogado.exchange(true)) co_return;
  estado.motor.com([](std::optional<drive_core::DriveEngine>& m) {
    if (m) m->stop();
    m.reset();
  });
  // The unmount lets what rclone still holds go up first, or keeps it.
  (void)co_await desmontar_drive(app);
  notificar(app, TITULO_NOTIFICACAO,
            "O pareamento deste computador foi revogado. Pareie de novo para voltar a usar o Drive.");
}

base::Tarefa<void> tratar_montagem_perdida(app::Aplicativo& app, std::string ponto,
                                           std::string motivo) {
  auto& estado = estado_drive(app);
  // Out of the slot at once, so the panel and the tray stop saying mounted.
  std::shared_ptr<Montagem> perdida;
  estado.montagem.com([&](std::shared_ptr<Montagem>& atual) {
    if (atual && atual->ponto() == ponto) perdida = std::exchange(atual, nullptr);
  });
  if (!perdida) co_return;
  atualizar_item_bandeja(app);
  base::logger("lexoria::drive")->info("drive: a montagem em {} caiu ({}), remontando", ponto, motivo);
  {
    auto vez = co_await estado.fila.entrar();
    (void)co_await estado.montador().desmontar(std::move(perdida), LIMITE_JOIN_REMONTAGEM);
  }
  if (estado.encerrando.load()) co_return;
  (void)co_await montar_drive(app, true);
}

base::Tarefa<void> verificar_servidor_webdav(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  std::uint32_t tick = 0;
  Conexao conexao;
  for (;;) {
    co_await estado.dormidor().dormir(TICK);
    ++tick;
    if (co_await tratar_revogacao(app, estado)) continue;
    co_await acompanhar_conexao(app, estado, conexao);
    if (tick % TICKS_POR_VERIFICACAO != 0) continue;
    co_await verificar_montagem(app, estado);
  }
}

base::Tarefa<void> laco_de_montagem(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  for (int n = 1; n <= TENTATIVAS_AUTO; ++n) {
    if (co_await montar_drive(app, n == TENTATIVAS_AUTO)) co_return;
    if (drive_esta_montado(app)) co_return;
    co_await estado.dormidor().dormir(PAUSA_AUTO);
  }
}

base::Tarefa<void> alternar_drive(app::Aplicativo& app) {
  if (drive_esta_montado(app)) {
    (void)co_await desmontar_drive(app);
  } else {
    (void)co_await montar_drive(app, true);
  }
}

base::Tarefa<void> remontar_drive(app::Aplicativo& app) {
  (void)co_await desmontar_drive(app);
  (void)co_await montar_drive(app, true);
}

}  // namespace lexoria::drive
