#pragma once
// A scripted DevTools WebSocket server for unit tests: the test reads each
// command the client sent and decides what goes back, and when.
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "src/navegador/devtools.h"

namespace lexoria::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#ifndef CO_ASSERT
#define CO_ASSERT(cond)                      \
  if (!(cond)) {                             \
    ADD_FAILURE() << "falhou: " #cond;       \
    co_return;                               \
  }
#endif

class ServidorFalso {
 public:
  explicit ServidorFalso(asio::io_context& ctx)
      : aceitador_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws_(ctx) {}

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(aceitador_.local_endpoint().port()) +
           "/devtools/browser/teste";
  }

  Tarefa<void> aceitar() {
    co_await aceitador_.async_accept(beast::get_lowest_layer(ws_).socket(), use_awaitable);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> pedido;
    co_await beast::http::async_read(beast::get_lowest_layer(ws_), buffer, pedido, use_awaitable);
    tinha_origin = pedido.count(beast::http::field::origin) > 0;
    ws_.read_message_max(std::size_t{128} << 20);
    co_await ws_.async_accept(pedido, use_awaitable);
  }

  Tarefa<Json> receber() {
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, use_awaitable);
    co_return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  Tarefa<void> enviar(const Json& mensagem) {
    co_await ws_.async_write(asio::buffer(mensagem.dump()), use_awaitable);
  }

  // Drops the TCP connection without a closing handshake.
  void derrubar() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  bool tinha_origin = true;

 private:
  tcp::acceptor aceitador_;
  websocket::stream<beast::tcp_stream> ws_;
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
  auto aceito = asio::co_spawn(ex, servidor.aceitar(), asio::use_future);
  auto c = co_await ConexaoDevtools::conectar(servidor.url(), opcoes);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().mensagem());
  // The accept finished before the client's handshake completed.
  aceito.get();
  // Someone must pump the connection, as the connection task does.
  asio::co_spawn(ex, [](std::shared_ptr<ConexaoDevtools> c) -> Tarefa<void> {
    while (co_await c->proximo_evento()) {
    }
  }(*c), asio::detached);
  co_return *c;
}

}  // namespace lexoria::teste
