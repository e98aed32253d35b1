#pragma once
// What the Drive's application side needs of a mount: start the server run
// and map it, and take a mount apart within a bound. `montador_do_sistema`
// is the Drive library's procedure over the platform's redirector; tests put
// a scripted one in its place where no real mount is needed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/drive-core/src/config/known_folders.h"
#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/sync/engine.h"
#include "base/erro.h"
#include "base/tarefa.h"

namespace lexoria::drive {

// One mount held in the mount slot.
class Montagem {
 public:
  virtual ~Montagem() = default;
  // The configured mount point ("J:" or a folder) this mount used.
  virtual const std::string& ponto() const = 0;
  // The local folder the file manager opens.
  virtual const std::filesystem::path& pasta_local() const = 0;
  virtual std::uint16_t porta() const = 0;
  // The server's root prefix ("/drive/<id>/Lexoria"). It holds the per-mount
  // id, the one secret of the loopback server: never logged or shown.
  virtual const std::string& prefixo() const = 0;
};

class Montador {
 public:
  virtual ~Montador() = default;
  // Starts a server run for `motor` and maps it at `ponto`; the library's
  // own message on failure.
  virtual base::Tarefa<base::Resultado<std::shared_ptr<Montagem>>> montar(
      drive_core::DriveEngine motor, std::string ponto, std::uint16_t porta) = 0;
  // Stops the server (waiting for its thread at most `limite_join`), removes
  // the mapping and the stored credential. The result is the mapping's
  // removal. `montagem` is held by no one else.
  virtual base::Tarefa<base::Resultado<void>> desmontar(std::shared_ptr<Montagem> montagem,
                                                        base::Duracao limite_join) = 0;
  // Whether the mount itself still works (its entry, its folder answering
  // within a bound), beside its server. Blocking.
  virtual bool viva(const Montagem& /*montagem*/) { return true; }
  // What the mount layer reports by itself: files kept on this disk, a
  // mount gone. Called from its threads.
  virtual void definir_avisos(drive_core::RedirectorEvents /*avisos*/) {}
  // While the engine is offline the mount at `ponto`, and every later one,
  // refuses changes at once; `false` takes them again.
  virtual base::Tarefa<base::Resultado<void>> somente_leitura(std::string ponto, bool sim) {
    (void)ponto;
    (void)sim;
    co_return base::Resultado<void>{};
  }
};

// The library's mount procedure. `ambiente` passes through to it (a
// redirector, mount.log and pauses of a test); `pastas` places the folder
// that "J:" names.
std::shared_ptr<Montador> montador_do_sistema(
    drive_core::MountEnv ambiente = {},
    std::shared_ptr<const drive_core::KnownFolders> pastas = nullptr);

}  // namespace lexoria::drive
