#pragma once
// Mounts and unmounts take turns: each waits until the ones started before it
// have finished, in the order they asked. Without it an unmount that is still
// taking a mapping down could remove the mapping of a mount that started
// meanwhile at the same mount point.

#include <mutex>
#include <optional>
#include <variant>

#include "base/canal_unico.h"

namespace lexoria::drive {

class FilaOperacoes {
 public:
  // Holding it is the caller's turn; dropping it hands the turn on.
  using Vez = base::EnvioUnico<std::monostate>;

  base::Tarefa<Vez> entrar() {
    auto [minha, fim] = base::canal_unico<std::monostate>();
    std::optional<base::RecepcaoUnica<std::monostate>> anterior;
    {
      std::lock_guard trava(mutex_);
      anterior = std::exchange(ultima_, std::move(fim));
    }
    // The one before ends by dropping its sender: a closed channel is its end.
    if (anterior) (void)co_await anterior->receber();
    co_return std::move(minha);
  }

 private:
  std::mutex mutex_;
  std::optional<base::RecepcaoUnica<std::monostate>> ultima_;  // guarded by mutex_
};

}  // namespace lexoria::drive
