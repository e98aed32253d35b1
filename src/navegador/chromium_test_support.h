#pragma once
// Shared fixtures for tests that drive a real Chromium: a local HTTP(S)
// portal with a request log, the test-only launch switches, and a runner for
// coroutine test bodies.
//
// Usage:
//   LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");  // tests/principal/exigir.h
//   PortalLocal portal(PortalLocal::Tipo::https);
//   portal.servidor().Get("/", [](auto&, auto& res) { res.set_content("<p>oi</p>", "text/html"); });
//   portal.iniciar();
//   definir_ganchos_teste_chrome(ganchos_chromium_teste());
//   rodar_coro([&]() -> Tarefa<void> { auto s = co_await subir_chrome(perfil); ... });

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/navegador/chrome.h"
#include "tests/support/pedido_recebido.h"

namespace httplib {
class Server;
}

namespace lexoria::teste {

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#ifndef CO_ASSERT
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "falhou: " #cond; \
    co_return;                         \
  }
#endif

bool chromium_disponivel();

// Headless, every host name resolved to 127.0.0.1, the fixture's self-signed
// certificate accepted, and the switches that keep this sandbox's Chromium
// from calling out.
GanchosTesteChrome ganchos_chromium_teste();

// A fresh folder under the temporary folder, removed when dropped.
class PastaTemporaria {
 public:
  explicit PastaTemporaria(const std::string& prefixo);
  ~PastaTemporaria();
  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

// A portal on 127.0.0.1 with an ephemeral port. Add routes with servidor()
// before iniciar(). Every request lands in the log before its handler runs.
class PortalLocal {
 public:
  enum class Tipo { http, https };
  explicit PortalLocal(Tipo tipo);
  ~PortalLocal();

  httplib::Server& servidor();
  void iniciar();
  int porta() const { return porta_; }
  // "https://host:port" (or http) for a host the resolver rules map here.
  std::string origem(const std::string& host) const;

  std::vector<PedidoRecebido> pedidos() const;
  // Whether any logged request target contains `trecho`.
  bool recebeu(const std::string& trecho) const;

 private:
  Tipo tipo_;
  std::unique_ptr<PastaTemporaria> pasta_cert_;
  std::unique_ptr<httplib::Server> servidor_;
  std::thread thread_;
  int porta_ = 0;
  mutable std::mutex mutex_pedidos_;
  std::vector<PedidoRecebido> pedidos_;
};

// Runs a coroutine body to its end on an io_context with `threads` workers.
void rodar_coro(std::function<Tarefa<void>()> corpo, int threads = 2);

// Sleeps inside a coroutine.
Tarefa<void> pausa(std::chrono::milliseconds ms);

}  // namespace lexoria::teste
