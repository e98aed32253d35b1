#pragma once
// The cache folders of the engines still alive, so that pruning the cache
// root never deletes a folder whose database some engine still has open.
//
// An engine lives while any copy of it does: the change-sync loop until its
// next wake-up, a mounted server until the unmount, a running command. After
// a re-pairing the old engine can outlive its slot for a long time (with
// auto-mount off its mount stays), so the prune for the new token waits until
// every engine on another folder has closed, and then runs by itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/drive-core/src/config/known_folders.h"

namespace lexoria::drive {

class MotoresVivos : public std::enable_shared_from_this<MotoresVivos> {
 public:
  // A guard to keep for as long as an engine on `pasta` lives.
  std::shared_ptr<void> nascer(const std::filesystem::path& pasta);

  // Deletes every other folder of the cache root of `atual`, now when no
  // engine on another folder lives, otherwise as soon as the last one has
  // closed (on the blocking pool).
  void podar(const std::filesystem::path& atual);

  // The folders of the engines alive now.
  std::vector<std::filesystem::path> pastas_vivas() const;

  // Told of the files an old account still had to upload, moved out of its
  // folder before it goes (see `podar`).
  void ao_guardar(std::function<void(const std::vector<std::filesystem::path>&)> aviso);

 private:
  struct Vida;
  void ao_fechar();
  bool outra_viva(const std::filesystem::path& atual) const;  // mutex_ held

  mutable std::mutex mutex_;
  // The folder beside a weak reference: no strong reference is ever made
  // under the lock, since dropping the last one runs `ao_fechar`.
  struct Registro {
    std::filesystem::path pasta;
    std::weak_ptr<Vida> vida;
  };
  std::vector<Registro> vivas_;                        // guarded by mutex_
  std::optional<std::filesystem::path> pendente_;       // guarded by mutex_
  std::function<void(const std::vector<std::filesystem::path>&)> aviso_;  // guarded by mutex_
};

}  // namespace lexoria::drive
