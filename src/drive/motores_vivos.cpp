#include "src/drive/motores_vivos.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "agent/drive-core/src/config/config.h"
#include "agent/drive-core/src/mount/write_cache.h"
#include "base/pool_bloqueio.h"

namespace lexoria::drive {

namespace fs = std::filesystem;

struct MotoresVivos::Vida {
  fs::path pasta;
  std::weak_ptr<MotoresVivos> dono;
  ~Vida() {
    if (auto d = dono.lock()) d->ao_fechar();
  }
};

std::shared_ptr<void> MotoresVivos::nascer(const fs::path& pasta) {
  auto vida = std::make_shared<Vida>();
  vida->pasta = pasta;
  vida->dono = weak_from_this();
  std::lock_guard trava(mutex_);
  std::erase_if(vivas_, [](const Registro& r) { return r.vida.expired(); });
  vivas_.push_back({pasta, vida});
  return vida;
}

bool MotoresVivos::outra_viva(const fs::path& atual) const {
  return std::ranges::any_of(
      vivas_, [&](const Registro& r) { return !r.vida.expired() && r.pasta != atual; });
}

void MotoresVivos::podar(const fs::path& atual) {
  // Under the lock, so that no engine can be born on another folder between
  // the check and the deletion.
  std::lock_guard trava(mutex_);
  if (outra_viva(atual)) {
    pendente_ = atual;
    return;
  }
  pendente_.reset();
  // An old account's saves that never reached the service leave its folder
  // for one the user is told about, before the folder goes.
  std::vector<fs::path> guardados;
  std::error_code ec;
  for (fs::directory_iterator it(atual.parent_path(), ec), fim; !ec && it != fim; it.increment(ec)) {
    if (it->path() == atual || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto movidos = drive_core::keep_pending_uploads(it->path() / "mount-cache",
                                                    drive_core::unsent_saves_folder(it->path()));
    guardados.insert(guardados.end(), movidos.begin(), movidos.end());
  }
  drive_core::prune_cache_folders(atual);
  if (!guardados.empty() && aviso_) aviso_(guardados);
}

void MotoresVivos::ao_guardar(std::function<void(const std::vector<fs::path>&)> aviso) {
  std::lock_guard trava(mutex_);
  aviso_ = std::move(aviso);
}

void MotoresVivos::ao_fechar() {
  std::optional<fs::path> pasta;
  {
    std::lock_guard trava(mutex_);
    std::erase_if(vivas_, [](const Registro& r) { return r.vida.expired(); });
    if (pendente_ && !outra_viva(*pendente_)) pasta = pendente_;
  }
  if (!pasta) return;
  // The last copy may go on an async worker; the deletion is file work.
  boost::asio::post(base::pool_bloqueio(), [self = shared_from_this(), p = std::move(*pasta)] {
    self->podar(p);
  });
}

std::vector<fs::path> MotoresVivos::pastas_vivas() const {
  std::lock_guard trava(mutex_);
  std::vector<fs::path> pastas;
  for (const auto& r : vivas_) {
    if (!r.vida.expired()) pastas.push_back(r.pasta);
  }
  return pastas;
}

}  // namespace lexoria::drive
