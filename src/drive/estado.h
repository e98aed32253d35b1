#pragma once
// The Drive's managed state, one per process, and the functions of the
// Drive's application side that call one another. The shell uses only
// drive_app.h.
//
// Each field has its own lock (or is atomic) and no function holds two at
// once or one across a co_await; whoever needs the engine copies the handle
// out and works on the copy.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/drive-core/src/config/config.h"
#include "agent/drive-core/src/config/known_folders.h"
#include "agent/drive-core/src/sync/engine.h"
#include "base/relogio.h"
#include "src/app/aplicativo.h"
#include "src/drive/drive_app.h"
#include "src/drive/fila.h"
#include "src/drive/montador.h"
#include "src/drive/motores_vivos.h"
#include "src/drive/travado.h"

namespace lexoria::drive {

inline constexpr std::string_view TITULO_NOTIFICACAO = "Lexoria Drive";
inline constexpr std::string_view TEXTO_MONTAR = "Montar Drive";
inline constexpr std::string_view TEXTO_DESMONTAR = "Desmontar Drive";
inline constexpr std::string_view ERRO_NAO_PAREADO = "Este computador ainda não foi pareado.";

// What tests change; the shell keeps the defaults.
struct OpcoesDrive {
  // Where the profile folder is (config.json, mount.log, the cache).
  std::shared_ptr<const drive_core::KnownFolders> pastas;
  // The Drive API base; base::base_api_drive() when empty.
  std::string base_api_drive;
  // Sleeps of the watcher and the auto-mount, and the exit's limit.
  base::Dormidor* dormidor = &base::dormidor_real();
  // Options of every engine built (the change-sync loop's sleeper...).
  drive_core::EngineOptions motor;
  // The redirector; montador_do_sistema() when null.
  std::shared_ptr<Montador> montador;
  // How long an unmount waits for the server's thread.
  std::chrono::milliseconds limite_join{10'000};
  // How long the exit waits for the whole unmount.
  std::chrono::milliseconds limite_saida{10'000};
  // Each port check of the watcher.
  std::chrono::milliseconds limite_verificacao{5'000};
};

struct DriveState {
  explicit DriveState(OpcoesDrive opcoes);

  Travado<std::optional<std::string>> erro;
  Travado<std::shared_ptr<Montagem>> montagem;
  Travado<std::shared_ptr<app::ItemBandeja>> item_bandeja;
  Travado<drive_core::DriveConfig> config;
  Travado<std::optional<drive_core::DriveEngine>> motor;
  std::atomic<bool> montando{false};
  std::atomic<bool> revogado{false};

  // Not part of what the front end sees.
  FilaOperacoes fila;
  // Held while an engine is built (blocking work, never in a task).
  std::mutex construcao;
  const std::shared_ptr<MotoresVivos> motores_vivos = std::make_shared<MotoresVivos>();
  std::atomic<bool> encerrando{false};
  const OpcoesDrive opcoes;

  const drive_core::KnownFolders& pastas() const { return *opcoes.pastas; }
  Montador& montador() const { return *opcoes.montador; }
  base::Dormidor& dormidor() const { return *opcoes.dormidor; }
};

// Registers a state built from `opcoes` (tests).
void registrar_estado_drive(app::Aplicativo& app, OpcoesDrive opcoes);
// The registered state; registering it is the shell's first step, so its
// absence is a programming error and ends the program.
DriveState& estado_drive(app::Aplicativo& app);

bool drive_esta_montado(app::Aplicativo& app);
void atualizar_item_bandeja(app::Aplicativo& app);
void notificar(app::Aplicativo& app, std::string_view titulo, std::string_view texto);
void ajustar_autostart(app::Aplicativo& app, bool ativo);

// The engine in the slot, built (with its change-sync loop) on first need.
// Blocking: opens the cache database and may prune the cache root.
Resposta<drive_core::DriveEngine> garantir_drive(app::Aplicativo& app);
// The same on the blocking pool.
base::Tarefa<Resposta<drive_core::DriveEngine>> garantir_drive_async(app::Aplicativo& app);

base::Tarefa<Resposta<>> montar_drive(app::Aplicativo& app, bool notificar_falha);
base::Tarefa<Resposta<>> desmontar_drive(app::Aplicativo& app);
base::Tarefa<Resposta<>> desmontar_drive(app::Aplicativo& app, base::Duracao limite_join);

base::Tarefa<void> manter_offline(drive_core::DriveEngine motor, std::string caminho);
base::Tarefa<void> carregar_raiz(drive_core::DriveEngine motor);

base::Tarefa<void> verificar_servidor_webdav(app::Aplicativo& app);
// The mount at `ponto` went away by itself: the Drive counts as not mounted
// at once, and is mounted again.
base::Tarefa<void> tratar_montagem_perdida(app::Aplicativo& app, std::string ponto,
                                           std::string motivo);
base::Tarefa<void> laco_de_montagem(app::Aplicativo& app);
base::Tarefa<void> remontar_drive(app::Aplicativo& app);

// Starts `tarefa` on the app's runtime without waiting for it.
void iniciar_tarefa(app::Aplicativo& app, base::Tarefa<void> tarefa);

}  // namespace lexoria::drive
