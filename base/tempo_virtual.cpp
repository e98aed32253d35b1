// Virtual time: the clock, its sleeps and the runners that move it.
#include "base/tempo_virtual.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/acordador.h"
#include "base/pool_bloqueio.h"

namespace base {

namespace asio = boost::asio;

struct TempoVirtual::Espera {
  detail::Acordador acordador;
};

// Starts at an arbitrary but fixed point so that virtual instants never
// compare equal to real ones by accident.
TempoVirtual::TempoVirtual()
    : agora_(Instante(std::chrono::hours(1000))),
      inicio_(agora_),
      utc_inicio_(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)),
      espera_bloqueio_(std::chrono::duration_cast<Duracao>(std::chrono::seconds(1)).count()) {}

TempoVirtual::~TempoVirtual() {
  // Sleepers still waiting are released with operation_aborted so their
  // contexts are not held open forever.
  std::map<std::pair<Instante, std::uint64_t>, std::shared_ptr<Espera>> restantes;
  {
    std::lock_guard trava(mutex_);
    restantes.swap(esperas_);
  }
  for (auto& [chave, espera] : restantes) espera->acordador(asio::error::operation_aborted);
}

Instante TempoVirtual::agora() const {
  std::lock_guard trava(mutex_);
  return agora_;
}

std::chrono::system_clock::time_point TempoVirtual::agora_utc() const {
  std::lock_guard trava(mutex_);
  return utc_inicio_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(agora_ - inicio_);
}

void TempoVirtual::definir_utc(std::chrono::system_clock::time_point inicio) {
  std::lock_guard trava(mutex_);
  utc_inicio_ = inicio - std::chrono::duration_cast<std::chrono::system_clock::duration>(agora_ - inicio_);
}

Duracao TempoVirtual::decorrido() const {
  std::lock_guard trava(mutex_);
  return agora_ - inicio_;
}

std::size_t TempoVirtual::dormindo() const {
  std::lock_guard trava(mutex_);
  return esperas_.size();
}

Tarefa<void> TempoVirtual::dormir(Duracao duracao) {
  co_await asio::async_initiate<decltype(asio::use_awaitable),
                                void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto espera = std::make_shared<Espera>();
        espera->acordador = detail::Acordador(std::move(handler));
        std::unique_lock trava(mutex_);
        if (duracao <= Duracao::zero()) {
          trava.unlock();
          espera->acordador();
          return;
        }
        const auto chave = std::make_pair(agora_ + duracao, proximo_id_++);
        // Assigned under the lock: the cancellation handler takes it too,
        // so it cannot run before the sleep is registered.
        if (slot.is_connected()) {
          slot.assign([this, chave](asio::cancellation_type) { cancelar(chave); });
        }
        esperas_.emplace(chave, std::move(espera));
      },
      asio::use_awaitable);
}

void TempoVirtual::cancelar(std::pair<Instante, std::uint64_t> chave) {
  std::shared_ptr<Espera> espera;
  {
    std::lock_guard trava(mutex_);
    auto it = esperas_.find(chave);
    if (it == esperas_.end()) return;
    espera = std::move(it->second);
    esperas_.erase(it);
  }
  espera->acordador(asio::error::operation_aborted);
}

void TempoVirtual::acordar_ate(Instante ate) {
  std::vector<std::shared_ptr<Espera>> devidas;
  {
    std::lock_guard trava(mutex_);
    if (ate > agora_) agora_ = ate;
    auto fim = esperas_.upper_bound(std::make_pair(agora_, UINT64_MAX));
    for (auto it = esperas_.begin(); it != fim; ++it) devidas.push_back(std::move(it->second));
    esperas_.erase(esperas_.begin(), fim);
  }
  for (auto& e : devidas) e->acordador();
}

void TempoVirtual::avancar(Duracao duracao) { acordar_ate(agora() + duracao); }

std::optional<Instante> TempoVirtual::proximo_prazo() const {
  std::lock_guard trava(mutex_);
  if (esperas_.empty()) return std::nullopt;
  return esperas_.begin()->first.first;
}

bool TempoVirtual::rodar_ate(asio::io_context& io, const std::function<bool()>& pronto,
                             Duracao limite) {
  const Instante fim = agora() + limite;
  for (;;) {
    if (pronto()) return true;
    // Read before the queue: a call counts until its caller is queued, so
    // one that ends after this read is found by the poll or still counted
    // here. Read after it, a call ending in between would be missed and
    // the run taken for finished.
    const bool em_curso = detail::bloqueios_em_curso().load() > 0;
    io.restart();
    if (io.poll() > 0) continue;
    const auto prazo = proximo_prazo();
    const bool ha_prazo = prazo && *prazo <= fim;
    if (em_curso && (!ha_prazo || !bloqueios_demorados())) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!ha_prazo) break;
    acordar_ate(*prazo);
  }
  return pronto();
}

void TempoVirtual::definir_espera_bloqueio(Duracao espera) {
  espera_bloqueio_.store(espera.count());
}

bool TempoVirtual::bloqueios_demorados() const {
  const Duracao desde_ultimo =
      std::chrono::steady_clock::now().time_since_epoch() -
      Duracao(detail::inicio_ultimo_bloqueio().load());
  return desde_ultimo >= Duracao(espera_bloqueio_.load());
}

void TempoVirtual::rodar_por(asio::io_context& io, Duracao duracao) {
  const Instante fim = agora() + duracao;
  rodar_ate(io, [] { return false; }, duracao);
  acordar_ate(fim);
  io.restart();
  while (io.poll() > 0) io.restart();
}

}  // namespace base
