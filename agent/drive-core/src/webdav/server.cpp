#include "agent/drive-core/src/webdav/server.h"

#include <pthread.h>

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/dispatcher.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/request_reader.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "agent/drive-core/src/webdav/trace.h"

namespace drive_core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

auto log() { return base::logger("drive_core::webdav::server"); }

// On Windows no other process may take the port while we hold it: exclusive
// use and no address reuse. Elsewhere SO_REUSEADDR only lets a restarted
// server bind past TIME_WAIT; SO_REUSEPORT, which would share the port, is
// never set.
std::error_code bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address("127.0.0.1", ec);
  if (ec) return ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
#ifdef _WIN32
  BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return std::error_code(::WSAGetLastError(), std::system_category());
  }
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;  // converts to std::error_code, keeping the message
}

// Half-closes and discards what the client still sends, for a bounded time
// and amount, so the reply is not lost to a reset when the socket closes.
asio::awaitable<void> close_gracefully(tcp::socket& socket, const WebdavLimits& limits) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.drain_limit);
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> buffer;
    std::uint64_t total = 0;
    while (total < limits.drain_bytes) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
      total += n;
    }
  };
  co_await (drain() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket.close(ignored);
}

std::uint16_t local_port(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace

asio::awaitable<Result<void>> webdav_connection(tcp::socket socket, ServerShared shared,
                                                WebdavLimits limits) {
  TcpConnection connection(socket);
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.read_limit);
  auto outcome = co_await (webdav_read_request(connection, limits.upload_dir) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));

  Result<void> result;
  if (outcome.index() == 1) {
    result = co_await webdav_text_reply(connection, 408, "Request Timeout", "Request timed out.");
  } else if (auto& read = std::get<0>(outcome); !read) {
    const RequestReadError& error = read.error();
    switch (error.kind) {
      case RequestReadError::Kind::body_too_large:
        result = co_await webdav_text_reply(connection, 413, "Content Too Large",
                                            "O arquivo passa do limite de 500 MB do Drive.");
        break;
      case RequestReadError::Kind::memory_body_too_large:
        result = co_await webdav_text_reply(connection, 413, "Content Too Large", error.text());
        break;
      case RequestReadError::Kind::length_required:
        result = co_await webdav_text_reply(connection, 411, "Length Required", error.text());
        break;
      case RequestReadError::Kind::failed:
        log()->warn("failed to read request: {}", error.text());
        result = co_await webdav_text_reply(connection, 400, "Bad Request", error.text());
        break;
    }
  } else {
    DavRequest request = std::move(*read);
    auto handled = co_await webdav_handle(connection, request, shared);
    if (!handled) {
      log()->warn("request failed: {}", handled.error().mensagem());
      webdav_trace_error(handled.error());
      result = co_await webdav_text_reply(connection, 500, "Internal Server Error",
                                          "Drive request failed.");
    }
  }
  co_await close_gracefully(socket, limits);
  co_return result;
}

asio::awaitable<void> webdav_serve(std::string mount_id, std::shared_ptr<DriveOps> engine,
                                   ReadySender ready, StopReceiver stop, std::uint16_t port,
                                   asio::any_io_executor workers, WebdavLimits limits) {
  ServerShared shared{std::move(engine), webdav_root_prefix(mount_id), mount_id,
                      std::make_shared<LockTable>()};

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto ec = bind_loopback(acceptor, port)) {
    log()->error("WebDAV server failed to bind 127.0.0.1:{}: {}", port, ec.message());
    ready.enviar(std::unexpected(ec));
    co_return;
  }
  std::uint16_t bound = local_port(acceptor);
  log()->info("WebDAV server listening on loopback port {}", bound);
  ready.enviar(bound);  // nobody may be waiting any more; the run goes on

  for (;;) {
    auto next = co_await (stop.receber() ||
                          acceptor.async_accept(workers, asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) {
      log()->info("WebDAV server on loopback port {} shutting down", bound);
      co_return;
    }
    auto [ec, socket] = std::move(std::get<1>(next));
    if (ec) {
      log()->warn("WebDAV accept failed: {}", ec.message());
      continue;
    }
    asio::co_spawn(workers, webdav_connection(std::move(socket), shared, limits),
                   [](std::exception_ptr failure, Result<void> result) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         log()->debug("connection closed: {}", e.what());
                       }
                     } else if (!result) {
                       log()->debug("connection closed: {}", result.error().mensagem());
                     }
                   });
  }
}

void run_webdav_thread(std::string mount_id, std::shared_ptr<DriveOps> engine, ReadySender ready,
                       StopReceiver stop, std::uint16_t port, WebdavLimits limits) {
  asio::io_context accept_context(1);
  {
    base::Runtime workers(2);
    asio::co_spawn(accept_context,
                   webdav_serve(std::move(mount_id), std::move(engine), std::move(ready),
                                std::move(stop), port, workers.executor(), std::move(limits)),
                   asio::detached);
    accept_context.run();
    // Leaving this scope stops the workers; connections still open are
    // dropped with them and their sockets close.
  }
}

Result<std::unique_ptr<WebdavServer>> WebdavServer::start(std::string mount_id,
                                                          std::shared_ptr<DriveOps> engine,
                                                          std::uint16_t port,
                                                          WebdavLimits limits) {
  auto [ready_sender, ready_receiver] = base::canal_unico<ReadySignal>();
  auto [stop_sender, stop_receiver] = base::canal_unico<std::monostate>();
  std::thread thread([=, engine = std::move(engine), ready = std::move(ready_sender),
                      stop = std::move(stop_receiver), limits = std::move(limits)]() mutable {
    pthread_setname_np(pthread_self(), "webdav-server");
    run_webdav_thread(std::move(mount_id), std::move(engine), std::move(ready), std::move(stop),
                      port, std::move(limits));
  });
  auto ready = ready_receiver.receber_bloqueando();
  if (!ready || !*ready) {
    stop_sender.enviar(std::monostate{});
    thread.join();
    if (!ready) return std::unexpected(ready.error());
    return base::falha(fmt::format("bind 127.0.0.1:{}: {}", port, ready->error().message()));
  }
  return std::unique_ptr<WebdavServer>(
      new WebdavServer(std::move(mount_id), **ready, std::move(stop_sender), std::move(thread)));
}

WebdavServer::WebdavServer(std::string mount_id, std::uint16_t port,
                           base::EnvioUnico<std::monostate> stop, std::thread thread)
    : mount_id_(std::move(mount_id)),
      port_(port),
      stop_(std::move(stop)),
      thread_(std::move(thread)) {}

WebdavServer::~WebdavServer() { stop(); }

std::string WebdavServer::mount_url() const {
  return fmt::format("http://127.0.0.1:{}{}", port_, webdav_root_prefix(mount_id_));
}

void WebdavServer::stop() {
  stop_.enviar(std::monostate{});
  if (thread_.joinable()) thread_.join();
}

}  // namespace drive_core
