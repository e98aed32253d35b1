#include "agent/drive-core/src/webdav/server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/dispatcher.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/junk_files.h"
#include "agent/drive-core/src/webdav/request_origin.h"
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
#ifdef _WIN32
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
#else
  // Asio opens its sockets without close-on-exec: a child spawned meanwhile
  // would keep the port after this server stops.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::error_code(errno, std::system_category());
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
#endif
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
// A request read to its end with nothing after it has nothing to discard:
// the socket closes at once.
asio::awaitable<void> close_gracefully(AcceptedSocket& accepted, const WebdavLimits& limits,
                                       bool request_consumed) {
  int unread = 0;
  if (request_consumed && ::ioctl(accepted.fd(), FIONREAD, &unread) == 0 && unread == 0) {
    accepted.close();
    co_return;
  }
  ::shutdown(accepted.fd(), SHUT_WR);
  tcp::socket& socket = accepted.waitable();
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
  accepted.close();
}

std::uint16_t local_port(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// At most one log line a second for an event that can repeat in a tight
// loop; the lines left out are counted into the next one.
class LogLimiter {
 public:
  // The number of events left out since the last line, or none when this
  // one is to be left out too.
  std::optional<std::uint64_t> admit() {
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++skipped_;
      return std::nullopt;
    }
    logged_ = true;
    last_ = now;
    return std::exchange(skipped_, 0);
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t skipped_ = 0;
};

std::string skipped_note(std::uint64_t skipped) {
  return skipped ? fmt::format(" ({} more since the last report)", skipped) : std::string();
}

// Where connection tasks run. A lane whose executor runs on one thread only
// serves its connections directly; one that may run on several threads gets
// a strand per connection, so the stop's cancellation never races the task.
struct Lane {
  asio::any_io_executor executor;
  bool single_threaded = false;
};

// The connections of one run, so that its stop can cancel them and wait for
// them, and so that each new one goes to the least busy lane (the first on
// a tie: the accepting thread's own, with no hand-off to another thread).
class ConnectionSet {
 public:
  ConnectionSet(std::size_t limit, std::size_t lanes) : limit_(limit), per_lane_(lanes, 0) {}

  struct Place {
    std::uint64_t id;
    std::size_t lane;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  // The lane the next connection should go to.
  std::size_t next_lane() const {
    std::lock_guard lock(mutex_);
    std::size_t lane = 0;
    for (std::size_t i = 1; i < per_lane_.size(); ++i)
      if (per_lane_[i] < per_lane_[lane]) lane = i;
    return lane;
  }

  // A place for one more connection on `lane`, running on `executor`; none
  // when the set is full or stopping.
  std::optional<Place> admit(std::size_t lane, asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    if (stopping_ || live_.size() >= limit_) return std::nullopt;
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = next_id_++;
    live_.emplace(id, Entry{std::move(executor), signal, lane});
    ++per_lane_[lane];
    return Place{id, lane, std::move(signal)};
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    --per_lane_[it->second.lane];
    live_.erase(it);
  }

  // Refuses new connections and cancels those open.
  void cancel_all() {
    std::vector<Entry> open;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& [id, entry] : live_) open.push_back(entry);
    }
    for (auto& entry : open) {
      asio::post(entry.executor, [signal = entry.signal] {
        signal->emit(asio::cancellation_type::terminal);
      });
    }
  }

  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return live_.size();
  }

 private:
  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::size_t lane;
  };
  const std::size_t limit_;
  mutable std::mutex mutex_;
  bool stopping_ = false;                          // guarded by mutex_
  std::uint64_t next_id_ = 0;                      // guarded by mutex_
  std::unordered_map<std::uint64_t, Entry> live_;  // guarded by mutex_
  std::vector<std::size_t> per_lane_;              // guarded by mutex_
};

// Over the limit: a 503 if the socket takes it at once, then closed.
void refuse_busy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

asio::awaitable<Result<void>> reply_to_read_error(Connection& connection,
                                                  const RequestReadError& error) {
  switch (error.kind) {
    case RequestReadError::Kind::body_too_large:
      co_return co_await webdav_text_reply(connection, 413, "Content Too Large",
                                           "O arquivo passa do limite de 500 MB do Drive.");
    case RequestReadError::Kind::memory_body_too_large:
      co_return co_await webdav_text_reply(connection, 413, "Content Too Large", error.text());
    case RequestReadError::Kind::length_required:
      co_return co_await webdav_text_reply(connection, 411, "Length Required", error.text());
    case RequestReadError::Kind::failed:
      break;
  }
  log()->warn("failed to read request: {}", error.text());
  co_return co_await webdav_text_reply(connection, 400, "Bad Request", error.text());
}

// Reads, checks and handles the one request of a connection.
// `consumed` tells whether the request was read to its end.
asio::awaitable<Result<void>> serve_request(AcceptedSocket& socket, TcpConnection& connection,
                                            const ServerShared& shared,
                                            const WebdavLimits& limits, bool& consumed) {
  // One deadline covers the whole reading, head and body; only a read that
  // has to wait for the client arms a timer.
  connection.set_read_deadline(std::chrono::steady_clock::now() + limits.read_limit);
  auto refuse = [&](const RequestReadError& error) -> asio::awaitable<Result<void>> {
    if (connection.read_timed_out())
      co_return co_await webdav_text_reply(connection, 408, "Request Timeout", "Request timed out.");
    co_return co_await reply_to_read_error(connection, error);
  };
  auto head = co_await webdav_read_head(connection);
  if (!head) co_return co_await refuse(head.error());

  // Refused before any body byte is read or spooled.
  std::uint16_t port = shared.port;
  if (port == 0) {
    boost::system::error_code ec;
    port = socket.waitable().local_endpoint(ec).port();
  }
  if (auto foreign = foreign_request(head->head, port)) {
    webdav_trace_request(head->head);
    log()->warn("refused {}", *foreign);
    co_return co_await webdav_write_response(connection, 403, "Forbidden", "", "");
  }
  // A PUT outside the mount is answered 404 without spooling its body.
  const RequestLine line = split_request_line(head->head);
  // Offline a PUT is refused before its body is read: spooling hundreds of
  // megabytes only to refuse them would keep the client waiting for
  // nothing. Junk files live on this computer and are taken offline too.
  if (line.method == "PUT" && !shared.engine->is_online()) {
    auto mapped = request_path(line.target, shared.root_prefix);
    if (mapped && !is_junk_name(leaf_name(without_trailing_slash(*mapped)))) {
      webdav_trace_request(head->head);
      co_return co_await webdav_offline_read_only(connection);
    }
  }
  const BodyHandling handling = line.method == "PUT" && !request_path(line.target, shared.root_prefix)
                                    ? BodyHandling::skip
                                    : BodyHandling::by_method;

  // Named, not a temporary inside co_await: g++ 12 destroys those twice.
  auto read_body = webdav_read_body(connection, std::move(*head), handling, limits.upload_dir);
  auto read = co_await std::move(read_body);
  if (!read) co_return co_await refuse(read.error());
  connection.set_read_deadline(std::chrono::steady_clock::time_point::max());

  consumed = handling == BodyHandling::by_method;
  DavRequest request = std::move(*read);
  auto handled = co_await webdav_handle(connection, request, shared);
  if (handled) co_return handled;
  log()->warn("request failed: {}", handled.error().mensagem());
  webdav_trace_error(handled.error());
  // Part of a reply already went out: another one appended to it would be
  // read as the rest of its body. Closing is all that is left.
  if (connection.reply_bytes > 0) co_return handled;
  co_return co_await webdav_text_reply(connection, 500, "Internal Server Error",
                                       "Drive request failed.");
}

}  // namespace

asio::awaitable<Result<void>> webdav_connection(AcceptedSocket socket, ServerShared shared,
                                                WebdavLimits limits) {
  TcpConnection connection(socket, limits.write_stall_limit);
  bool consumed = false;
  Result<void> result = co_await serve_request(socket, connection, shared, limits, consumed);
  co_await close_gracefully(socket, limits, consumed);
  co_return result;
}

namespace {

asio::awaitable<void> serve_on_lanes(std::string mount_id, std::shared_ptr<DriveOps> engine,
                                     ReadySender ready, StopReceiver stop, std::uint16_t port,
                                     std::vector<Lane> lanes, WebdavLimits limits) {
  ServerShared shared{std::move(engine), webdav_root_prefix(mount_id), mount_id,
                      std::make_shared<LockTable>()};

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto ec = bind_loopback(acceptor, port)) {
    log()->error("WebDAV server failed to bind 127.0.0.1:{}: {}", port, ec.message());
    ready.enviar(std::unexpected(ec));
    co_return;
  }
  std::uint16_t bound = local_port(acceptor);
  shared.port = bound;
  log()->info("WebDAV server listening on loopback port {}", bound);
  ready.enviar(bound);  // nobody may be waiting any more; the run goes on

  auto connections = std::make_shared<ConnectionSet>(limits.max_connections, lanes.size());
  LogLimiter accept_failures, busy;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The stop ends the accepting by cancelling it, rather than racing every
  // accept against the stop: that would cost two more tasks a connection.
  // The watcher runs on this task's thread (the executor is single-threaded)
  // and touches nothing after its last statement, so this frame may end as
  // soon as the loop sees `stopping`. It may run at once, before the first
  // accept (a stop already sent), so the loop looks at `stopping` before
  // every accept as well as after.
  bool stopping = false;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> {
        (void)co_await stop.receber();  // sent, or its sender dropped
        boost::system::error_code ignored;
        pause.cancel();
        stopping = true;
        acceptor.cancel(ignored);
      },
      asio::detached);
  // Connections are taken with accept4, so they arrive non-blocking with no
  // further call, and the acceptor waits on the reactor only when none is
  // pending. The reactor reports a new connection once (edge-triggered), so
  // each wait follows an accept that found none.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  constexpr int kBurst = 16;
  int burst = 0;
  while (!stopping) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      std::error_code failure(error, std::system_category());
      if (error == EAGAIN || error == EWOULDBLOCK) {
        burst = 0;
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (stopping || !ec) continue;
        failure = ec;
      }
      if (auto skipped = accept_failures.admit())
        log()->warn("WebDAV accept failed: {}{}", failure.message(), skipped_note(*skipped));
      pause.expires_after(limits.accept_retry_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A long run of connections already waiting lets this thread's own
    // connections and the stop have their turn now and then.
    if (++burst == kBurst) {
      burst = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (stopping) {
        ::close(fd);
        break;
      }
    }
    const std::size_t lane = connections->next_lane();
    asio::any_io_executor executor = lanes[lane].single_threaded
                                         ? lanes[lane].executor
                                         : asio::make_strand(lanes[lane].executor);
    auto place = connections->admit(lane, executor);
    if (!place) {
      if (auto skipped = busy.admit())
        log()->warn("WebDAV connection limit of {} reached; refusing new connections{}",
                    limits.max_connections, skipped_note(*skipped));
      refuse_busy(fd);
      continue;
    }
    auto [id, admitted_lane, signal] = std::move(*place);
    // The place is given back as the task ends (or is dropped), before its
    // completion is even queued: the next connection then finds the
    // accepting thread free again.
    auto task = [](AcceptedSocket socket, ServerShared shared, WebdavLimits limits,
                   std::shared_ptr<ConnectionSet> connections,
                   std::uint64_t id) -> asio::awaitable<Result<void>> {
      struct Leave {
        ConnectionSet& set;
        std::uint64_t id;
        ~Leave() { set.leave(id); }
      } leave{*connections, id};
      auto connection =
          webdav_connection(std::move(socket), std::move(shared), std::move(limits));
      co_return co_await std::move(connection);
    };
    asio::co_spawn(executor, task(AcceptedSocket(executor, fd), shared, limits, connections, id),
                   asio::bind_cancellation_slot(
                       signal->slot(),
                       [signal](std::exception_ptr failure, Result<void> result) {
                         if (failure) {
                           try {
                             std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                             log()->debug("connection closed: {}", e.what());
                           }
                         } else if (!result) {
                           log()->debug("connection closed: {}", result.error().mensagem());
                         }
                       }));
  }

  log()->info("WebDAV server on loopback port {} shutting down", bound);
  acceptor.close(ignored);
  // Cancelled connections end at their next wait; one inside a blocking
  // call (a file read, an upload to the service) ends when the call returns.
  connections->cancel_all();
  const auto give_up = std::chrono::steady_clock::now() + limits.stop_limit;
  while (connections->live() > 0 && std::chrono::steady_clock::now() < give_up) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (std::size_t left = connections->live()) {
    log()->debug("{} connections still busy when the WebDAV server stopped", left);
  }
}

}  // namespace

asio::awaitable<void> webdav_serve(std::string mount_id, std::shared_ptr<DriveOps> engine,
                                   ReadySender ready, StopReceiver stop, std::uint16_t port,
                                   asio::any_io_executor workers, WebdavLimits limits) {
  auto serve = serve_on_lanes(std::move(mount_id), std::move(engine), std::move(ready),
                              std::move(stop), port, {Lane{std::move(workers), false}},
                              std::move(limits));
  co_await std::move(serve);
}

namespace {

// The error of a start that could not get what it needs (descriptors for the
// reactor, a thread): it goes to the mount as a failed start.
std::error_code start_failure(const std::exception& failure) {
  if (auto* boost_error = dynamic_cast<const boost::system::system_error*>(&failure))
    return boost_error->code();
  if (auto* std_error = dynamic_cast<const std::system_error*>(&failure)) return std_error->code();
  return std::make_error_code(std::errc::not_enough_memory);
}

}  // namespace

void run_webdav_thread(std::string mount_id, std::shared_ptr<DriveOps> engine, ReadySender ready,
                       StopReceiver stop, std::uint16_t port, WebdavLimits limits) {
  // Two threads, each with a context of its own: this one accepts and serves
  // connections, the worker serves connections too. A connection stays on
  // the thread that runs it from start to end, and while this thread is not
  // busy with another, the one it accepts needs no hand-off at all.
  // Running out of descriptors or threads here fails this mount only: the
  // rest of the agent goes on.
  std::optional<asio::io_context> accept_context, worker_context;
  std::thread worker;
  try {
    accept_context.emplace(1);
    worker_context.emplace(1);
    // Each context makes its reactor with its first socket; made now, so a
    // connection accepted while descriptors run out cannot fail to make it.
    { tcp::socket prime(*accept_context), prime_worker(*worker_context); }
  } catch (const std::exception& failure) {
    auto error = start_failure(failure);
    log()->error("WebDAV server could not start: {}", error.message());
    ready.enviar(std::unexpected(error));
    return;
  }
  auto keep = asio::make_work_guard(*worker_context);
  try {
    worker = std::thread([&] {
      pthread_setname_np(pthread_self(), "webdav-worker");
      worker_context->run();
    });
  } catch (const std::exception& failure) {
    auto error = start_failure(failure);
    log()->error("WebDAV server could not start its worker thread: {}", error.message());
    ready.enviar(std::unexpected(error));
    return;
  }
  asio::co_spawn(*accept_context,
                 serve_on_lanes(std::move(mount_id), std::move(engine), std::move(ready),
                                std::move(stop), port,
                                {Lane{accept_context->get_executor(), true},
                                 Lane{worker_context->get_executor(), true}},
                                std::move(limits)),
                 [&](std::exception_ptr) { accept_context->stop(); });
  accept_context->run();
  // The run has ended: connections still open are dropped with the
  // contexts and their sockets close.
  keep.reset();
  worker_context->stop();
  worker.join();
}

Result<std::unique_ptr<WebdavServer>> WebdavServer::start(std::string mount_id,
                                                          std::shared_ptr<DriveOps> engine,
                                                          std::uint16_t port,
                                                          WebdavLimits limits) {
  auto [ready_sender, ready_receiver] = base::canal_unico<ReadySignal>();
  auto [stop_sender, stop_receiver] = base::canal_unico<std::monostate>();
  std::thread thread;
  try {
    thread = std::thread([=, engine = std::move(engine), ready = std::move(ready_sender),
                          stop = std::move(stop_receiver), limits = std::move(limits)]() mutable {
      pthread_setname_np(pthread_self(), "webdav-server");
      run_webdav_thread(std::move(mount_id), std::move(engine), std::move(ready),
                        std::move(stop), port, std::move(limits));
    });
  } catch (const std::system_error& failure) {
    return base::falha(fmt::format("failed to spawn WebDAV server thread: {}", failure.what()));
  }
  auto ready = ready_receiver.receber_bloqueando();
  if (!ready || !*ready) {
    stop_sender.enviar(std::monostate{});
    thread.join();
    if (!ready) return std::unexpected(ready.error());
    return base::falha(fmt::format("local WebDAV server could not start on 127.0.0.1:{}: {}", port,
                                   ready->error().message()));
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
