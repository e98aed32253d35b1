#pragma once
// The agent's spine apart from the window toolkit: what setup does once the
// event loop is ready, what the tray's items do, and the exit sequence.
//
// The services these steps call (token store, Drive side, work loop,
// self-update, Chrome clean-up) are handed in as `ServicosInicio`, so the
// program wires the real ones and tests script their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/tarefa.h"
#include "src/app/aplicativo.h"
#include "src/app/leitura_token.h"

namespace lexoria::app {

struct ServicosInicio {
  // The stored device token, if any (the remembered reading, cheap).
  std::function<std::optional<std::string>()> carregar_token;
  // The token store read afresh, with a locked entry told apart from none;
  // when empty, `carregar_token` stands for it and nothing is ever locked.
  std::function<LeituraToken()> reler_token;
  // The remembered reading, for the paired state the window asks for.
  std::function<LeituraToken()> token_lembrado;

  // Registers the managed state (the Drive's, pairing's) before the event
  // loop runs.
  std::function<void(Aplicativo&)> registrar_estados;

  // The Drive side: its start with the pairing answer, the tray item it
  // keeps labelled, the two tray tasks and the stop-and-unmount the exit
  // blocks on.
  std::function<void(Aplicativo&, bool pareado)> iniciar_drive;
  std::function<void(Aplicativo&, std::shared_ptr<ItemBandeja>)> registrar_item_bandeja;
  std::function<base::Tarefa<void>(Aplicativo&)> abrir_drive_da_bandeja;
  std::function<base::Tarefa<void>(Aplicativo&)> alternar_drive;
  std::function<base::Tarefa<void>(Aplicativo&)> encerrar_drive;
  // The Drive's start that needs the token, once a locked store opened
  // (mount when auto-mount is on, launch at login).
  std::function<void(Aplicativo&)> retomar_drive;

  // The work loop (started with the token) and the hourly update task (none
  // in a program built without self-update).
  std::function<void(Aplicativo&, std::string token)> iniciar_motor;
  std::function<base::Tarefa<void>(Aplicativo&)> laco_de_atualizacao;

  // Kills every Chrome the agent started.
  std::function<void()> matar_chromes_registrados;
};

// What setup asks of the window toolkit.
struct PassosCasca {
  // Builds the tray (menu items, menu, icon) and hands the Drive item to the
  // Drive side; an error here makes setup fail.
  std::function<base::Resultado<void>()> criar_bandeja;
  // Shows or hides the window `main` when it exists; failures are ignored.
  std::function<void(bool visivel)> janela_visivel;
  // The session shows no tray icon (no StatusNotifier host): the window is
  // the only way in, so it shows at start even on a paired computer.
  bool sem_bandeja = false;
  // Back-off while a locked token store is waited for: the first pause,
  // doubled after each look, up to the last.
  base::Duracao espera_chaveiro_inicial = std::chrono::seconds(1);
  base::Duracao espera_chaveiro_maxima = std::chrono::seconds(30);
};

// The desktop notification while the token store is locked.
inline constexpr std::string_view TITULO_CHAVEIRO_TRANCADO = "Lexoria Helper";
inline constexpr std::string_view TEXTO_CHAVEIRO_TRANCADO =
    "O chaveiro do sistema está trancado. O Lexoria Helper começa a trabalhar assim que ele for desbloqueado.";

// Setup, on the main thread once the event loop is ready: tray, pairing
// check, Drive start, window shown only when unpaired (or without a tray),
// update task always, work loop only when paired. A paired computer whose
// token store is still locked counts as paired: a task waits for the store
// to open, then starts the work loop and the Drive, without a restart.
// Fails only when the tray cannot be built.
base::Resultado<void> configurar_aplicativo(Aplicativo& app, const ServicosInicio& servicos,
                                            const PassosCasca& casca);

// A click on a tray item, by id: "abrir", "drive_abrir", "drive_alternar",
// "sair". Never blocks: the Drive actions run as tasks.
void tratar_menu_bandeja(Aplicativo& app, const ServicosInicio& servicos, std::string_view id);

// The exit sequence, on the main thread after the event loop ended: waits
// for the Drive's stop and unmount at most `limite`, then kills the Chromes
// the agent started, in any case. Returns false when the Drive had not
// finished in time (its task is left behind).
bool executar_saida(Aplicativo& app, const ServicosInicio& servicos,
                    base::Duracao limite = std::chrono::seconds(10));

}  // namespace lexoria::app
