#pragma once
// The Drive as the desktop shell sees it: the managed state it registers at
// start-up, the start and restart after pairing, the tray item, the seven
// Drive commands, the tray tasks and the exit step.
//
// Every function finds the Drive's state through `app.estado<...>()`, so
// `registrar_estado_drive` must run before any other (the shell's start code,
// before the event loop). Commands answer with their value or the Portuguese
// text the front end shows.
//
// Threads: the synchronous commands (`drive_estado`, `drive_abrir`,
// `drive_fixar`, `drive_auto_montar`) block the calling thread for a short
// SQLite or file operation and must not run on a worker of `app.executor()`;
// the others are tasks for that executor.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/tarefa.h"
#include "src/app/aplicativo.h"

namespace lexoria::drive {

// A command's answer: its value, or the text shown to the user.
template <class T = void>
using Resposta = std::expected<T, std::string>;

// One Drive folder of `drive_pastas`.
struct PastaDrive {
  std::string nome;
  std::string caminho;
  bool fixada = false;

  friend bool operator==(const PastaDrive&, const PastaDrive&) = default;
};

// The reply of `drive_estado`, the whole Drive panel of the front end.
struct EstadoDrive {
  bool pareado = false;
  bool montado = false;
  bool montando = false;
  bool revogado = false;
  std::string ponto_de_montagem;
  bool auto_montar = false;
  bool online = true;
  std::string fase;
  std::string detalhe;
  std::uint64_t feito = 0;
  std::uint64_t total = 0;
  std::string ultima_sync;
  std::string uso_offline;
  std::vector<std::string> fixadas;
  std::optional<std::string> erro;
};

// Start-up: builds the Drive's state (default configuration, nothing mounted,
// no engine) and registers it as managed state. Once per process.
void registrar_estado_drive(app::Aplicativo& app);

// Setup: loads config.json; when paired, launch at login follows auto-mount
// and, with auto-mount on, up to 6 mount attempts run in the background; the
// watcher always starts. Returns at once.
void iniciar_drive(app::Aplicativo& app, bool pareado);

// After a successful pairing: the old engine is stopped and leaves its slot,
// launch at login follows auto-mount, and with auto-mount on the Drive is
// unmounted and mounted again in the background. Returns at once.
void reiniciar_drive(app::Aplicativo& app);

// The pairing was revoked (found by the watcher, or told by whoever removed
// the device token): stops and drops the engine, unmounts and tells the
// user, once until a new pairing. A task for the app's executor.
base::Tarefa<void> drive_revogado(app::Aplicativo& app);

// The tray's "drive_alternar" item; its text is set at once and after every
// mount and unmount ("Montar Drive" / "Desmontar Drive").
void registrar_item_bandeja(app::Aplicativo& app, std::shared_ptr<app::ItemBandeja> item);

// Command bodies.
EstadoDrive drive_estado(app::Aplicativo& app);
Resposta<> drive_abrir(app::Aplicativo& app);
Resposta<> drive_fixar(app::Aplicativo& app, std::string caminho, bool fixar);
Resposta<> drive_auto_montar(app::Aplicativo& app, bool ativo);
base::Tarefa<Resposta<std::vector<PastaDrive>>> drive_pastas(app::Aplicativo& app);
base::Tarefa<Resposta<>> drive_montar(app::Aplicativo& app);
base::Tarefa<Resposta<>> drive_desmontar(app::Aplicativo& app);

// Tray tasks: "Abrir Lexoria Drive" (mount if needed, then open) and the
// mount toggle. Failures show as notifications only.
base::Tarefa<void> abrir_drive_da_bandeja(app::Aplicativo& app);
base::Tarefa<void> alternar_drive(app::Aplicativo& app);

// Exit: stops the engine and unmounts; ends within about 10 seconds even
// when the unmount hangs.
base::Tarefa<void> encerrar_drive(app::Aplicativo& app);

}  // namespace lexoria::drive

// JSON forms, keys in declaration order (base::para_json / escrever_json).
template <>
struct base::RegistroJson<lexoria::drive::PastaDrive> {
  using T = lexoria::drive::PastaDrive;
  static constexpr std::string_view nome = "PastaDrive";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("nome", &T::nome),
      base::obrigatorio("caminho", &T::caminho),
      base::obrigatorio("fixada", &T::fixada),
  };
};

template <>
struct base::RegistroJson<lexoria::drive::EstadoDrive> {
  using T = lexoria::drive::EstadoDrive;
  static constexpr std::string_view nome = "EstadoDrive";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("pareado", &T::pareado),
      base::obrigatorio("montado", &T::montado),
      base::obrigatorio("montando", &T::montando),
      base::obrigatorio("revogado", &T::revogado),
      base::obrigatorio("ponto_de_montagem", &T::ponto_de_montagem),
      base::obrigatorio("auto_montar", &T::auto_montar),
      base::obrigatorio("online", &T::online),
      base::obrigatorio("fase", &T::fase),
      base::obrigatorio("detalhe", &T::detalhe),
      base::obrigatorio("feito", &T::feito),
      base::obrigatorio("total", &T::total),
      base::obrigatorio("ultima_sync", &T::ultima_sync),
      base::obrigatorio("uso_offline", &T::uso_offline),
      base::obrigatorio("fixadas", &T::fixadas),
      base::obrigatorio("erro", &T::erro),
  };
};
