#pragma once
// One run of the WebDAV server, owned by one mount. The "webdav-server"
// thread binds 127.0.0.1 and runs the accept loop; two worker threads run the
// connections, one request per connection. The mount procedure and the run
// exchange two one-shot messages: readiness (the bound port, or the bind
// error) and stop (sent, or its sender dropped).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/canal_unico.h"
#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/sync/drive_ops.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/server_shared.h"

namespace drive_core {

struct WebdavLimits {
  // The whole reading of one request: header block and body.
  std::chrono::milliseconds read_limit{90'000};
  // After the reply, how long the client may still send (bytes we discard)
  // before the socket closes; closing on unread bytes would reset the
  // connection and could destroy the reply in flight.
  std::chrono::milliseconds drain_limit{2'000};
  std::uint64_t drain_bytes = 16u << 20;
  // A reply write that moves no byte for this long ends the connection: a
  // client that stops reading must not hold its buffers forever.
  std::chrono::milliseconds write_stall_limit{60'000};
  // Connections open at once; beyond it a new one gets a 503 and is closed
  // at once, so idle or half-sent requests cannot exhaust memory.
  std::size_t max_connections = 256;
  // At stop, how long the run waits for its cancelled connections to end
  // before its runtime goes (work on the blocking pool cannot be cut short).
  std::chrono::milliseconds stop_limit{3'000};
  // After a failed accept (no file descriptors left, say), the pause before
  // the next one; retrying at once would spin and flood the log.
  std::chrono::milliseconds accept_retry_pause{100};
  // Where PUT bodies are spooled; the system temporary folder by default.
  std::optional<std::filesystem::path> upload_dir;
};

using ReadySignal = std::expected<std::uint16_t, std::error_code>;
using ReadySender = base::EnvioUnico<ReadySignal>;
using StopReceiver = base::RecepcaoUnica<std::monostate>;

// Binds, reports readiness, then accepts until the stop fires. It must run on
// an executor of one thread (the "webdav-server" thread's own). Connection
// tasks are spawned on `workers`, each on a strand of its own. When the stop
// fires, the open connections are cancelled and awaited (at most
// `limits.stop_limit`) before this ends.
boost::asio::awaitable<void> webdav_serve(std::string mount_id,
                                          std::shared_ptr<DriveOps> engine,
                                          ReadySender ready, StopReceiver stop,
                                          std::uint16_t port,
                                          boost::asio::any_io_executor workers,
                                          WebdavLimits limits = {});

// Reads one request under the time limit, handles it, closes. `socket`'s
// executor must be a strand or single-threaded: the stop cancels the task
// from it.
boost::asio::awaitable<Result<void>> webdav_connection(AcceptedSocket socket,
                                                       ServerShared shared,
                                                       WebdavLimits limits);

// The body of the "webdav-server" thread: builds the two workers, drives
// `webdav_serve` to its end on the calling thread, then drops the workers
// and every connection still open.
void run_webdav_thread(std::string mount_id, std::shared_ptr<DriveOps> engine,
                       ReadySender ready, StopReceiver stop, std::uint16_t port,
                       WebdavLimits limits = {});

// A started run: the thread and the stop sender. Dropping it stops the run
// and waits for the thread.
class WebdavServer {
 public:
  // Starts the thread and waits for readiness. Port 0 picks a free port.
  static Result<std::unique_ptr<WebdavServer>> start(std::string mount_id,
                                                     std::shared_ptr<DriveOps> engine,
                                                     std::uint16_t port,
                                                     WebdavLimits limits = {});
  ~WebdavServer();

  std::uint16_t port() const { return port_; }
  const std::string& mount_id() const { return mount_id_; }
  // "http://127.0.0.1:<port>/drive/<mount id>/Lexoria"
  std::string mount_url() const;
  void stop();

 private:
  WebdavServer(std::string mount_id, std::uint16_t port, base::EnvioUnico<std::monostate> stop,
               std::thread thread);

  std::string mount_id_;
  std::uint16_t port_;
  base::EnvioUnico<std::monostate> stop_;
  std::thread thread_;
};

}  // namespace drive_core
