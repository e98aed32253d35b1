#pragma once
// The async runtime: a multi-threaded Asio context for tasks, a separate
// pool for blocking work (files, SQLite, curl, child processes), time limits,
// one-shot channels, and the injectable clock and sleeper that let loops of
// 15 s, 30 s and back-offs run in virtual time in tests.
//
// Tasks are C++20 coroutines (`Tarefa<T>`). Exceptions do not cross module
// boundaries; failures travel as `Resultado`. An exception that escapes a
// task still reaches whoever awaits it, as Asio does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/erro.h"

namespace base {

template <class T = void>
using Tarefa = boost::asio::awaitable<T>;

using Duracao = std::chrono::steady_clock::duration;
using Instante = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// Runtime: a multi-threaded io_context with its worker threads.

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  // Stops the context and joins the workers; tasks still suspended are
  // destroyed with it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& contexto() { return contexto_; }
  boost::asio::any_io_executor executor() { return contexto_.get_executor(); }

  // Starts `tarefa` on the workers; the future gives its value or exception.
  template <class T>
  std::future<T> iniciar(Tarefa<T> tarefa);

  // Runs `tarefa` on the workers and waits for it on the calling thread,
  // which must not be one of the workers.
  template <class T>
  T bloquear_em(Tarefa<T> tarefa) {
    return iniciar(std::move(tarefa)).get();
  }

  void parar();

 private:
  boost::asio::io_context contexto_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> trabalho_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Blocking pool.

// The process-wide pool that blocking work runs on, apart from the task
// workers so that a slow file or request never stalls a task.
boost::asio::thread_pool& pool_bloqueio();

namespace detail {
// Blocking calls in flight whose caller still waits; virtual time waits for
// them (see TempoVirtual).
std::atomic<int>& bloqueios_em_curso();
// When the latest of them began, in steady_clock ticks.
std::atomic<Duracao::rep>& inicio_ultimo_bloqueio();
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with fn's result (or its exception).
//
// The call owns `fn` and its result, so the caller may go away first: when
// the awaiting task is cancelled (a time limit, `||`, a stopped runtime) it
// resumes at once with operation_aborted, and the call finishes on its own
// and drops its result. `fn` must therefore own what it touches (capture by
// value or shared ownership): nothing it refers to may live in the
// awaiting coroutine's frame. When given, `abandono` is raised at that
// moment, so a long call (a transfer) can watch it and stop early.
template <class F>
Tarefa<std::invoke_result_t<F&>> run_blocking(
    F fn, std::shared_ptr<std::atomic<bool>> abandono = nullptr);

// ---------------------------------------------------------------------------
// Injectable time.

// A monotonic clock for durations and deadlines, and the wall clock (UTC)
// for stamps such as the time of the last sync.
class Relogio {
 public:
  virtual ~Relogio() = default;
  virtual Instante agora() const = 0;
  virtual std::chrono::system_clock::time_point agora_utc() const {
    return std::chrono::system_clock::now();
  }
};

// Suspends the calling task. The sleep can be cancelled (as under
// `com_limite`), in which case it throws operation_aborted like an Asio timer.
class Dormidor {
 public:
  virtual ~Dormidor() = default;
  virtual Tarefa<void> dormir(Duracao duracao) = 0;
};

// steady_clock and steady_timer.
Relogio& relogio_real();
Dormidor& dormidor_real();

// Virtual time for tests: a clock that stands still until moved, and a
// sleeper whose sleeps end when the clock reaches their deadline.
//
// Two ways to move it:
//  - `avancar(d)` from the test, then let the context run (the woken tasks
//    are posted to their executors);
//  - `rodar_por(io, d)` / `rodar_ate(io, pronto)` on a single-threaded
//    io_context: runs every ready handler, and whenever nothing is ready and
//    no blocking call is in flight jumps to the next deadline. Deterministic:
//    equal deadlines wake in the order the sleeps began.
//
// A blocking call holds the clock only for a while (`definir_espera_bloqueio`,
// 1 s of real time by default, counted from the latest call to begin): a
// call that hangs must not keep a time limit over it from ever expiring.
class TempoVirtual : public Relogio, public Dormidor {
 public:
  TempoVirtual();
  ~TempoVirtual() override;

  Instante agora() const override;
  // The wall clock moves with the virtual one, from 2025-01-01T00:00:00Z
  // unless the test sets another start.
  std::chrono::system_clock::time_point agora_utc() const override;
  void definir_utc(std::chrono::system_clock::time_point inicio);
  Tarefa<void> dormir(Duracao duracao) override;

  // Virtual time elapsed since construction.
  Duracao decorrido() const;
  // Tasks currently asleep.
  std::size_t dormindo() const;

  // Moves the clock by `duracao` and wakes every sleep due by then.
  void avancar(Duracao duracao);

  // Runs `io` and the virtual clock until `duracao` of virtual time has
  // passed and nothing is ready.
  void rodar_por(boost::asio::io_context& io, Duracao duracao);
  // Runs until `pronto()` holds; false when `limite` of virtual time passes
  // first or when nothing can move any more.
  bool rodar_ate(boost::asio::io_context& io, const std::function<bool()>& pronto,
                 Duracao limite = std::chrono::hours(24 * 365));

  // How long (real time) blocking calls in flight hold the virtual clock.
  void definir_espera_bloqueio(Duracao espera);

  struct Espera;

 private:
  void acordar_ate(Instante ate);
  void cancelar(std::pair<Instante, std::uint64_t> chave);
  std::optional<Instante> proximo_prazo() const;
  // Whether every blocking call in flight has held the clock long enough.
  bool bloqueios_demorados() const;

  mutable std::mutex mutex_;
  Instante agora_;   // guarded by mutex_
  Instante inicio_;
  std::chrono::system_clock::time_point utc_inicio_;  // guarded by mutex_: matches inicio_
  std::uint64_t proximo_id_ = 0;                           // guarded by mutex_
  std::map<std::pair<Instante, std::uint64_t>, std::shared_ptr<Espera>> esperas_;  // guarded by mutex_
  std::atomic<Duracao::rep> espera_bloqueio_;
};

// ---------------------------------------------------------------------------
// Time limits.

namespace detail {
template <class T>
struct ResultadoPlano {
  using tipo = Resultado<T>;
};
template <class T>
struct ResultadoPlano<Resultado<T>> {
  using tipo = Resultado<T>;
};
}  // namespace detail

// Awaits `tarefa` for at most `limite`. On expiry the task is cancelled
// (its pending operation throws operation_aborted inside it) and the result
// is an error of kind `tempo_esgotado`. A task that returns a `Resultado`
// gives that `Resultado` directly. An exception thrown by the task is
// rethrown. The sleeper decides what time means (real by default).
template <class T>
Tarefa<typename detail::ResultadoPlano<T>::tipo> com_limite(
    Tarefa<T> tarefa, Duracao limite, Dormidor& dormidor = dormidor_real());

// ---------------------------------------------------------------------------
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

// The pending wake-up of one suspended awaiter, shared with its context's
// shutdown: a context destroyed before the owner of the wait (a test's
// io_context declared after its TempoVirtual, a channel whose sender
// outlives the receiving context) drops the handler during its own
// shutdown, while it can still take the handler's work back, and a later
// wake finds nothing to do.
struct NucleoAcordador {
  std::mutex mutex;
  std::move_only_function<void(boost::system::error_code)> acordar;  // guarded by mutex
};

void registrar_no_contexto(boost::asio::execution_context& contexto,
                           const std::shared_ptr<NucleoAcordador>& nucleo);

// A suspended awaiter: the completion handler, type-erased, with what it
// needs to be resumed on its own executor from any thread.
class Acordador {
 public:
  Acordador() = default;
  template <class Handler>
  explicit Acordador(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto& contexto = boost::asio::query(ex, boost::asio::execution::context);
    auto guarda = boost::asio::make_work_guard(ex);
    nucleo_ = std::make_shared<NucleoAcordador>();
    nucleo_->acordar = [h = std::move(handler), g = std::move(guarda)](
                           boost::system::error_code ec) mutable {
      auto ex = g.get_executor();
      // The resumed task may let its owner destroy the context at once, so
      // this thread must be done with the context before the handler runs:
      // the guard travels with the handler, and the handler waits until
      // `post` has returned here (post wakes a worker after queueing).
      auto postado = std::make_shared<std::atomic<bool>>(false);
      boost::asio::post(ex, [h = std::move(h), g = std::move(g), ec, postado]() mutable {
        postado->wait(false);
        std::move(h)(ec);
      });
      postado->store(true);
      postado->notify_one();
    };
    registrar_no_contexto(contexto, nucleo_);
  }
  explicit operator bool() const { return nucleo_ != nullptr; }
  void operator()(boost::system::error_code ec = {}) {
    auto nucleo = std::move(nucleo_);
    if (!nucleo) return;
    std::move_only_function<void(boost::system::error_code)> f;
    {
      std::lock_guard trava(nucleo->mutex);
      f = std::move(nucleo->acordar);
      nucleo->acordar = nullptr;
    }
    if (f) f(ec);
  }

 private:
  std::shared_ptr<NucleoAcordador> nucleo_;
};

// What one blocking call owns, shared by the pool thread and the caller so
// that either may be gone first.
template <class F>
struct EstadoBloqueio {
  using R = std::invoke_result_t<F&>;
  using Valor = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  EstadoBloqueio(F f, std::shared_ptr<std::atomic<bool>> a)
      : fn(std::move(f)), abandono(std::move(a)) {}

  // Counts the call out once, whichever of its end and its abandonment
  // comes first.
  void descontar() {
    if (contado.exchange(false)) bloqueios_em_curso().fetch_sub(1);
  }

  F fn;
  const std::shared_ptr<std::atomic<bool>> abandono;
  // Written by the pool thread before the wake-up, read by the caller after.
  std::optional<Valor> valor;
  std::exception_ptr excecao;
  std::atomic<bool> contado{true};
  std::mutex mutex;
  Acordador acordador;  // guarded by mutex: empty once woken or abandoned
};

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

// ---------------------------------------------------------------------------
// Template bodies.

template <class T>
std::future<T> Runtime::iniciar(Tarefa<T> tarefa) {
  auto promessa = std::make_shared<std::promise<T>>();
  auto futuro = promessa->get_future();
  boost::asio::co_spawn(
      contexto_,
      [](Tarefa<T> t, std::shared_ptr<std::promise<T>> p) -> Tarefa<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(tarefa), promessa),
      boost::asio::detached);
  return futuro;
}

template <class F>
Tarefa<std::invoke_result_t<F&>> run_blocking(F fn, std::shared_ptr<std::atomic<bool>> abandono) {
  using R = std::invoke_result_t<F&>;
  auto estado = std::make_shared<detail::EstadoBloqueio<F>>(std::move(fn), std::move(abandono));
  // Named, not a temporary inside co_await: g++ 12 destroys the captures of
  // such temporaries twice.
  auto iniciar = [estado](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        detail::inicio_ultimo_bloqueio().store(
            std::chrono::steady_clock::now().time_since_epoch().count());
        detail::bloqueios_em_curso().fetch_add(1);
        {
          std::lock_guard trava(estado->mutex);
          estado->acordador = detail::Acordador(std::move(handler));
        }
        if (slot.is_connected()) {
          slot.assign([estado](boost::asio::cancellation_type) {
            std::unique_lock trava(estado->mutex);
            auto a = std::move(estado->acordador);
            trava.unlock();
            if (!a) return;  // already woken with the result
            if (estado->abandono) estado->abandono->store(true);
            estado->descontar();
            a(boost::asio::error::operation_aborted);
          });
        }
        boost::asio::post(pool_bloqueio(), [estado] {
          try {
            if constexpr (std::is_void_v<R>) {
              estado->fn();
              estado->valor.emplace();
            } else {
              estado->valor.emplace(estado->fn());
            }
          } catch (...) {
            estado->excecao = std::current_exception();
          }
          std::unique_lock trava(estado->mutex);
          auto a = std::move(estado->acordador);
          trava.unlock();
          // Counted until the caller is queued, so virtual time cannot jump
          // between the end of the call and the caller's resumption.
          if (a) a();
          estado->descontar();
        });
      };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      std::move(iniciar), boost::asio::use_awaitable);
  if (estado->excecao) std::rethrow_exception(estado->excecao);
  if constexpr (!std::is_void_v<R>) co_return std::move(*estado->valor);
}

template <class T>
Tarefa<typename detail::ResultadoPlano<T>::tipo> com_limite(Tarefa<T> tarefa,
                                                            Duracao limite,
                                                            Dormidor& dormidor) {
  using Saida = typename detail::ResultadoPlano<T>::tipo;
  using Valor = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Valor> valor;
  auto [ordem, e_tarefa, e_limite] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         [](Tarefa<T> t, std::optional<Valor>& v) -> Tarefa<void> {
                           if constexpr (std::is_void_v<T>) {
                             co_await std::move(t);
                             v.emplace();
                           } else {
                             v.emplace(co_await std::move(t));
                           }
                         }(std::move(tarefa), valor),
                         asio::deferred),
          asio::co_spawn(ex, dormidor.dormir(limite), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_limite;
  if (ordem[0] == 0) {
    if (e_tarefa) std::rethrow_exception(e_tarefa);
    if constexpr (std::is_void_v<T>) {
      co_return Saida{};
    } else {
      co_return Saida(std::move(*valor));
    }
  }
  co_return std::unexpected(Erro(
      fmt::format("tempo esgotado após {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(limite).count()),
      TipoErro::tempo_esgotado));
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
