/*
 * Gives browser tests a throwaway folder, a local portal that logs what it receives, launch
 * switches that send every host name to that portal, and a way to run a coroutine body from a
 * plain test. The portal serves on its own thread while the test reads the log, so a mutex guards
 * the log. Routes are added first, then iniciar() fixes the port, and origem() is useful after
 * that. Destruction stops the server before its thread is joined.
 */
#include "src/navegador/chromium_test_support.h"

#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <httplib.h>

#include "base/processo.h"

namespace lexoria::teste {

bool chromium_disponivel() { return procurar_navegador_no_path().has_value(); }

GanchosTesteChrome ganchos_chromium_teste() {
  GanchosTesteChrome g;
  g.argumentos_extras = {"--headless=new",
                         "--host-resolver-rules=MAP * 127.0.0.1",
                         "--ignore-certificate-errors",
                         "--disable-background-networking",
                         "--disable-component-update",
                         "--disable-sync",
                         "--no-first-run",
                         "--disable-gpu",
                         "--disable-dev-shm-usage"};
  return g;
}

// The process id keeps parallel test programs apart and the counter keeps folders of one process
// apart, as in "lexoria-cert-4321-0". A folder left by an earlier process with the same id is
// removed first.
PastaTemporaria::PastaTemporaria(const std::string& prefixo) {
  static std::atomic<int> contador{0};
  caminho_ = std::filesystem::temp_directory_path() /
             (prefixo + "-" + std::to_string(::getpid()) + "-" + std::to_string(contador++));
  std::filesystem::remove_all(caminho_);
  std::filesystem::create_directories(caminho_);
}

PastaTemporaria::~PastaTemporaria() {
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(caminho_, ec);
}

PortalLocal::PortalLocal(Tipo tipo) : tipo_(tipo) {
  if (tipo == Tipo::https) {
    pasta_cert_ = std::make_unique<PastaTemporaria>("lexoria-cert");
    const auto chave = (pasta_cert_->caminho() / "chave.pem").string();
    const auto cert = (pasta_cert_->caminho() / "cert.pem").string();
    auto r = base::executar({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                             "-subj", "/CN=portal.test", "-keyout", chave, "-out", cert});
    // Throwing here makes a failed certificate a clear error at construction, before a server is
    // built on files that may not exist.
    if (!r || !r->sucesso()) throw std::runtime_error("openssl não gerou o certificado de teste");
    servidor_ = std::make_unique<httplib::SSLServer>(cert.c_str(), chave.c_str());
  } else {
    servidor_ = std::make_unique<httplib::Server>();
  }
  // This handler runs on the server's threads. The record is built before the lock is taken, and
  // returning Unhandled lets the normal routing go on to answer the request.
  servidor_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    auto pedido = pedido_de_httplib(req);
    std::lock_guard trava(mutex_pedidos_);
    pedidos_.push_back(std::move(pedido));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

PortalLocal::~PortalLocal() {
  // The listening thread ends after stop(), so joining first would wait forever. The thread is not
  // joinable when iniciar() was not called.
  servidor_->stop();
  if (thread_.joinable()) thread_.join();
}

httplib::Server& PortalLocal::servidor() { return *servidor_; }

void PortalLocal::iniciar() {
  // Binding happens before the thread starts, so the port is known when this method returns. The
  // wait below holds the caller until the server is running.
  porta_ = servidor_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { servidor_->listen_after_bind(); });
  while (!servidor_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string PortalLocal::origem(const std::string& host) const {
  return (tipo_ == Tipo::https ? "https://" : "http://") + host + ":" + std::to_string(porta_);
}

std::vector<PedidoRecebido> PortalLocal::pedidos() const {
  std::lock_guard trava(mutex_pedidos_);
  return pedidos_;
}

bool PortalLocal::recebeu(const std::string& trecho) const {
  std::lock_guard trava(mutex_pedidos_);
  for (const auto& p : pedidos_) {
    if (p.alvo.find(trecho) != std::string::npos) return true;
  }
  return false;
}

void rodar_coro(std::function<Tarefa<void>()> corpo, int threads) {
  boost::asio::io_context ctx;
  // The coroutine may use captures stored in the body's function object. That object is this
  // function's parameter, so it outlives the coroutine.
  auto fim = boost::asio::co_spawn(ctx, corpo(), boost::asio::use_future);
  std::vector<std::thread> trabalhadores;
  // The count starts at 1 because the calling thread also runs the context: the default of 2 adds
  // one worker.
  for (int i = 1; i < threads; ++i) trabalhadores.emplace_back([&] { ctx.run(); });
  // The body's end does not stop the context by itself: detached tasks (the
  // connection and brake tasks) may still run until their browser is gone.
  std::thread vigia([&] {
    fim.wait();
    ctx.stop();
  });
  ctx.run();
  vigia.join();
  for (auto& t : trabalhadores) t.join();
  // An exception from the body is rethrown here, after every thread has been joined; thrown
  // earlier, it would destroy joinable threads and end the program.
  fim.get();
}

Tarefa<void> pausa(std::chrono::milliseconds ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, ms);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace lexoria::teste
