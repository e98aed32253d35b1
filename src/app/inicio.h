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
#include "base/runtime.h"
#include "src/app/aplicativo.h"

namespace lexoria::app {

struct ServicosInicio {
  // The stored device token, if any.
  std::function<std::optional<std::string>()> carregar_token;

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
};

// Setup, on the main thread once the event loop is ready: tray, pairing
// check, Drive start, window shown only when unpaired, update task always,
// work loop only when paired. Fails only when the tray cannot be built.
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
