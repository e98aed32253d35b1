#pragma once
// One-shot channel: one value sent once, awaited once, across threads, from
// a task or from a thread outside any task.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/acordador.h"
#include "base/erro.h"
#include "base/tarefa.h"

namespace base {

// One-shot channel: one value sent once, awaited once, across threads.
// Dropping the sender without sending closes the channel; the receiver then
// gets an error of kind `cancelado`. For a bare signal use std::monostate.

template <class T>
class EnvioUnico;
template <class T>
class RecepcaoUnica;

template <class T>
std::pair<EnvioUnico<T>, RecepcaoUnica<T>> canal_unico();

namespace detail {

template <class T>
struct EstadoCanal {
  std::mutex mutex;
  std::condition_variable cond;
  std::optional<T> valor;     // guarded by mutex
  bool fechado = false;       // guarded by mutex: the sender is gone
  bool recebido = false;      // guarded by mutex
  bool receptor_vivo = true;  // guarded by mutex
  Acordador esperando;        // guarded by mutex
};

inline Erro erro_canal_fechado() {
  return Erro("o canal foi fechado sem valor", TipoErro::cancelado);
}

}  // namespace detail

template <class T>
class EnvioUnico {
 public:
  EnvioUnico() = default;
  EnvioUnico(EnvioUnico&&) noexcept = default;
  EnvioUnico& operator=(EnvioUnico&& outro) noexcept {
    if (this != &outro) {
      fechar();
      estado_ = std::move(outro.estado_);
    }
    return *this;
  }
  ~EnvioUnico() { fechar(); }

  // Sends the value; false (and the value dropped) when it was already sent
  // or the receiver is gone.
  bool enviar(T valor) {
    if (!estado_) return false;
    auto estado = std::move(estado_);
    std::unique_lock trava(estado->mutex);
    if (!estado->receptor_vivo) return false;
    estado->valor.emplace(std::move(valor));
    estado->fechado = true;
    auto acordador = std::move(estado->esperando);
    estado->cond.notify_all();
    trava.unlock();
    if (acordador) acordador();
    return true;
  }

  bool receptor_ativo() const {
    if (!estado_) return false;
    std::lock_guard trava(estado_->mutex);
    return estado_->receptor_vivo;
  }

 private:
  friend std::pair<EnvioUnico<T>, RecepcaoUnica<T>> canal_unico<T>();
  explicit EnvioUnico(std::shared_ptr<detail::EstadoCanal<T>> e) : estado_(std::move(e)) {}

  void fechar() {
    if (!estado_) return;
    auto estado = std::move(estado_);
    std::unique_lock trava(estado->mutex);
    estado->fechado = true;
    auto acordador = std::move(estado->esperando);
    estado->cond.notify_all();
    trava.unlock();
    if (acordador) acordador();
  }

  std::shared_ptr<detail::EstadoCanal<T>> estado_;
};

template <class T>
class RecepcaoUnica {
 public:
  RecepcaoUnica() = default;
  RecepcaoUnica(RecepcaoUnica&&) noexcept = default;
  RecepcaoUnica& operator=(RecepcaoUnica&& outro) noexcept {
    if (this != &outro) {
      soltar();
      estado_ = std::move(outro.estado_);
    }
    return *this;
  }
  ~RecepcaoUnica() { soltar(); }

  // Awaits the value. Cancellable (as under `com_limite`).
  Tarefa<Resultado<T>> receber();

  // Waits on the calling thread, for code outside any task.
  Resultado<T> receber_bloqueando();
  // Waits at most `limite`; tempo_esgotado when nothing came.
  Resultado<T> receber_bloqueando(Duracao limite);

  // The value when it has arrived, without waiting.
  std::optional<Resultado<T>> tentar_receber();

 private:
  friend std::pair<EnvioUnico<T>, RecepcaoUnica<T>> canal_unico<T>();
  explicit RecepcaoUnica(std::shared_ptr<detail::EstadoCanal<T>> e) : estado_(std::move(e)) {}

  // Takes the value out; mutex held, channel closed.
  Resultado<T> retirar() {
    if (estado_->recebido) return std::unexpected(Erro("o valor do canal já foi recebido"));
    if (!estado_->valor) return std::unexpected(detail::erro_canal_fechado());
    estado_->recebido = true;
    T v = std::move(*estado_->valor);
    estado_->valor.reset();
    return v;
  }

  void soltar() {
    if (!estado_) return;
    auto estado = std::move(estado_);
    std::lock_guard trava(estado->mutex);
    estado->receptor_vivo = false;
  }

  std::shared_ptr<detail::EstadoCanal<T>> estado_;
};

template <class T>
std::pair<EnvioUnico<T>, RecepcaoUnica<T>> canal_unico() {
  auto estado = std::make_shared<detail::EstadoCanal<T>>();
  return {EnvioUnico<T>(estado), RecepcaoUnica<T>(estado)};
}

template <class T>
Tarefa<Resultado<T>> RecepcaoUnica<T>::receber() {
  if (!estado_) co_return std::unexpected(detail::erro_canal_fechado());
  auto estado = estado_;
  {
    std::lock_guard trava(estado->mutex);
    if (estado->fechado) co_return retirar();
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock trava(estado->mutex);
        if (estado->fechado) {
          trava.unlock();
          detail::Acordador(std::move(handler))();
          return;
        }
        if (slot.is_connected()) {
          slot.assign([estado](boost::asio::cancellation_type) {
            std::unique_lock t(estado->mutex);
            auto a = std::move(estado->esperando);
            t.unlock();
            if (a) a(boost::asio::error::operation_aborted);
          });
        }
        estado->esperando = detail::Acordador(std::move(handler));
      },
      boost::asio::use_awaitable);
  std::lock_guard trava(estado->mutex);
  co_return retirar();
}

template <class T>
Resultado<T> RecepcaoUnica<T>::receber_bloqueando() {
  if (!estado_) return std::unexpected(detail::erro_canal_fechado());
  std::unique_lock trava(estado_->mutex);
  estado_->cond.wait(trava, [&] { return estado_->fechado; });
  return retirar();
}

template <class T>
Resultado<T> RecepcaoUnica<T>::receber_bloqueando(Duracao limite) {
  if (!estado_) return std::unexpected(detail::erro_canal_fechado());
  std::unique_lock trava(estado_->mutex);
  if (!estado_->cond.wait_for(trava, limite, [&] { return estado_->fechado; })) {
    return std::unexpected(Erro("tempo esgotado à espera do canal", TipoErro::tempo_esgotado));
  }
  return retirar();
}

template <class T>
std::optional<Resultado<T>> RecepcaoUnica<T>::tentar_receber() {
  if (!estado_) return Resultado<T>(std::unexpected(detail::erro_canal_fechado()));
  std::lock_guard trava(estado_->mutex);
  if (!estado_->fechado) return std::nullopt;
  return retirar();
}

}  // namespace base
