#pragma once
// A scripted DevTools pipe for unit tests: the test reads each command the
// client sent and decides what goes back, and when.
#include <fcntl.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "src/navegador/devtools.h"

namespace lexoria::teste {

namespace asio = boost::asio;
using asio::use_awaitable;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#ifndef CO_ASSERT
#define CO_ASSERT(cond)                      \
  if (!(cond)) {                             \
    ADD_FAILURE() << "falhou: " #cond;       \
    co_return;                               \
  }
#endif

// The browser's side of the pipe pair. The client's ends are handed out once
// by `pontas_do_cliente`.
class ServidorFalso {
 public:
  explicit ServidorFalso(asio::io_context& ctx) : comandos_(ctx), respostas_(ctx) {
    int c[2], r[2];
    if (::pipe2(c, O_CLOEXEC) != 0 || ::pipe2(r, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    comandos_.assign(c[0]);
    respostas_.assign(r[1]);
    fd_comandos_cliente_ = c[1];
    fd_respostas_cliente_ = r[0];
  }
  ~ServidorFalso() {
    if (fd_comandos_cliente_ >= 0) ::close(fd_comandos_cliente_);
    if (fd_respostas_cliente_ >= 0) ::close(fd_respostas_cliente_);
  }

  // {commands' write end, replies' read end}, for ConexaoDevtools::abrir.
  std::pair<int, int> pontas_do_cliente() {
    return {std::exchange(fd_comandos_cliente_, -1), std::exchange(fd_respostas_cliente_, -1)};
  }

  Tarefa<Json> receber() {
    const std::size_t n =
        co_await asio::async_read_until(comandos_, asio::dynamic_buffer(lido_), '\0', use_awaitable);
    Json m = Json::parse(lido_.substr(0, n - 1));
    lido_.erase(0, n);
    co_return m;
  }

  Tarefa<void> enviar(const Json& mensagem) {
    std::string texto = mensagem.dump();
    texto.push_back('\0');
    co_await asio::async_write(respostas_, asio::buffer(texto), use_awaitable);
  }

  // Stops reading commands, with the replies' end still open.
  void parar_de_ler() {
    boost::system::error_code ec;
    comandos_.close(ec);
  }

  // Closes the browser's ends, as a browser that dies does.
  void derrubar() {
    boost::system::error_code ec;
    comandos_.close(ec);
    respostas_.close(ec);
  }

 private:
  asio::posix::stream_descriptor comandos_;
  asio::posix::stream_descriptor respostas_;
  int fd_comandos_cliente_ = -1;
  int fd_respostas_cliente_ = -1;
  std::string lido_;
};

// Waits for a future of a task spawned on this same context without blocking it.
template <class T>
Tarefa<T> esperar(std::future<T>& f) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(use_awaitable);
  }
  co_return f.get();
}

// Runs `corpo` on a fresh io_context to its end.
template <class F>
inline void rodar(F corpo) {
  asio::io_context ctx;
  auto fim = asio::co_spawn(ctx, corpo(ctx), asio::use_future);
  ctx.run();
  fim.get();
}

inline Tarefa<std::shared_ptr<ConexaoDevtools>> conectar(ServidorFalso& servidor, OpcoesConexao opcoes = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto [fd_comandos, fd_respostas] = servidor.pontas_do_cliente();
  auto c = ConexaoDevtools::abrir(ex, fd_comandos, fd_respostas, opcoes);
  // Someone must pump the connection, as the connection task does.
  asio::co_spawn(ex, [](std::shared_ptr<ConexaoDevtools> c) -> Tarefa<void> {
    while (co_await c->proximo_evento()) {
    }
  }(c), asio::detached);
  co_return c;
}

}  // namespace lexoria::teste
