// Each context's pending wake-ups, kept by a service so the context's
// shutdown can drop them.
#include "base/acordador.h"

#include <cstddef>
#include <vector>

namespace base {

namespace asio = boost::asio;

namespace {

// Drops the pending wake-ups of one context when it shuts down (see
// NucleoAcordador). Services shut down newest first, so the scheduler is
// still there to take back the work each handler holds.
class ServicoAcordadores : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ServicoAcordadores(asio::execution_context& contexto)
      : asio::execution_context::service(contexto) {}

  void registrar(const std::shared_ptr<detail::NucleoAcordador>& nucleo) {
    std::lock_guard trava(mutex_);
    if (encerrado_) return;
    if (nucleos_.size() >= 2 * vivos_ + 64) {
      std::erase_if(nucleos_, [](const auto& fraco) { return fraco.expired(); });
      vivos_ = nucleos_.size();
    }
    nucleos_.push_back(nucleo);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<detail::NucleoAcordador>> nucleos;
    {
      std::lock_guard trava(mutex_);
      encerrado_ = true;
      nucleos.swap(nucleos_);
    }
    for (auto& fraco : nucleos) {
      auto nucleo = fraco.lock();
      if (!nucleo) continue;
      std::move_only_function<void(boost::system::error_code)> descartado;
      {
        std::lock_guard trava(nucleo->mutex);
        descartado = std::move(nucleo->acordar);
        nucleo->acordar = nullptr;
      }
      // Destroyed here, outside the lock: the suspended task goes with it.
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::NucleoAcordador>> nucleos_;  // guarded by mutex_
  std::size_t vivos_ = 0;                                         // guarded by mutex_
  bool encerrado_ = false;                                        // guarded by mutex_
};

}  // namespace

void detail::registrar_no_contexto(asio::execution_context& contexto,
                                   const std::shared_ptr<NucleoAcordador>& nucleo) {
  asio::use_service<ServicoAcordadores>(contexto).registrar(nucleo);
}

}  // namespace base
