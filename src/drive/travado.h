#pragma once
// One value behind its own lock: every access takes the lock for one copy or
// one change and lets it go before returning, so no caller can hold two
// fields' locks at once or keep one across a co_await.

#include <mutex>
#include <utility>

namespace lexoria::drive {

template <class T>
class Travado {
 public:
  Travado() = default;
  explicit Travado(T valor) : valor_(std::move(valor)) {}

  T copiar() const {
    std::lock_guard trava(mutex_);
    return valor_;
  }
  // Puts `novo` in place and returns what was there.
  T trocar(T novo) {
    std::lock_guard trava(mutex_);
    return std::exchange(valor_, std::move(novo));
  }
  // Runs `f` on the value under the lock; `f` must not block for long.
  template <class F>
  auto com(F&& f) {
    std::lock_guard trava(mutex_);
    return std::forward<F>(f)(valor_);
  }

 private:
  mutable std::mutex mutex_;
  T valor_;  // guarded by mutex_
};

}  // namespace lexoria::drive
