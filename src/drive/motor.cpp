// The Drive engine is built on first need once a device token exists: the
// status reply only looks at the slot, the commands and the mount build it.

#include <fmt/format.h>

#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "base/pool_bloqueio.h"
#include "base/servico.h"
#include "src/drive/estado.h"

namespace lexoria::drive {

namespace {

namespace fs = std::filesystem;

drive_core::EngineOptions opcoes_do_motor(DriveState& estado, const std::filesystem::path& pasta) {
  auto opcoes = estado.opcoes.motor;
  // The engine keeps its options for exactly as long as its shared state
  // lives, so a guard held by its clock tells us when the last copy has let
  // go of the cache folder.
  auto relogio = opcoes.unix_clock ? opcoes.unix_clock : drive_core::UnixClock(drive_core::unix_now);
  opcoes.unix_clock = [relogio, vida = estado.motores_vivos->nascer(pasta)] { return relogio(); };
  return opcoes;
}

}  // namespace

Resposta<drive_core::DriveEngine> garantir_drive(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  if (auto motor = estado.motor.copiar()) return *motor;
  // Two first callers at once would both open the database and run its
  // schema, and SQLite refuses the second ("database is locked"): the
  // building is one at a time, and the second finds the first's engine.
  std::lock_guard construcao(estado.construcao);
  if (auto motor = estado.motor.copiar()) return *motor;

  auto token = app.carregar_token();
  if (!token) return std::unexpected(std::string(ERRO_NAO_PAREADO));
  const auto pasta = drive_core::cache_folder(*token, estado.pastas());
  estado.motores_vivos->podar(pasta);
  auto store = drive_core::open_store(pasta);
  if (!store) return std::unexpected(fmt::format("cache do Drive: {}", store.error().mensagem()));
  // The account's folder holds the office's files and their names: this
  // user's only, whatever the umask made of it.
  std::error_code ec;
  for (auto pasta_privada = pasta; pasta_privada.has_relative_path() &&
                                   pasta_privada != estado.pastas().profile_folder().value_or("/");
       pasta_privada = pasta_privada.parent_path()) {
    if (pasta_privada.filename() == ".lexoria-helper") break;
    fs::permissions(pasta_privada, fs::perms::owner_all, ec);
  }
  for (const char* arquivo : {"drive.db", "drive.db-wal", "drive.db-shm", "drive.db-journal"}) {
    fs::permissions(pasta / arquivo, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  const auto base = estado.opcoes.base_api_drive.empty() ? base::base_api_drive()
                                                         : estado.opcoes.base_api_drive;
  drive_core::DriveEngine novo(drive_core::ApiClient(base, *token), std::move(*store),
                               opcoes_do_motor(estado, pasta));

  estado.motor.com([&](std::optional<drive_core::DriveEngine>& slot) {
    slot = novo;
    iniciar_tarefa(app, novo.run_sync_loop());
  });
  return novo;
}

base::Tarefa<Resposta<drive_core::DriveEngine>> garantir_drive_async(app::Aplicativo& app) {
  // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto garantir = [&app] { return garantir_drive(app); };
  co_return co_await base::run_blocking(std::move(garantir));
}

}  // namespace lexoria::drive
