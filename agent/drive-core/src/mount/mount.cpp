#include "agent/drive-core/src/mount/mount.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "base/canal_unico.h"
#include "base/cripto.h"
#include "base/limite_tempo.h"
#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "base/texto.h"
#include "agent/drive-core/src/webdav/request_path.h"

namespace drive_core {

namespace {

auto log() { return base::logger("drive_core::vfs::mount"); }

bool is_drive_letter(std::string_view text) {
  text = base::aparar(text);
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return text.size() == 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

bool is_absolute_folder(std::string_view text) {
#ifdef _WIN32
  // The separator is required: "J:x" would be relative to the current folder of that drive.
  return text.size() >= 3 && is_drive_letter(text.substr(0, 2)) &&
         (text[2] == '\\' || text[2] == '/');
#else
  return text.starts_with('/');
#endif
}

// Cuts fractions off, for messages only: 2500 ms reads as 2.
long long whole_seconds(base::Duracao d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One attachment attempt, shared with the blocking call so that a call the
// procedure stopped waiting for still knows it must not leave its mapping.
struct Attempt {
  // Whichever side locks second sees what the other wrote, so a mapping that came too late is
  // removed by one side: by the call if it finds abandoned set, by the procedure if it finds the
  // call finished and successful.
  std::mutex mutex;
  bool finished = false;   // guarded by mutex
  bool succeeded = false;  // guarded by mutex
  bool abandoned = false;  // guarded by mutex
};

// The blocking call's outcome, kept apart from the time limit's own failure.
struct AttachOutcome {
  Result<void> result;
};

// A mapping made after its attempt was given up: ours by the remote, and
// the procedure has reported failure, so it goes.
void remove_late_mapping(Redirector& redirector, MountLog& mount_log,
                         const std::string& mount_point, std::uint16_t port) {
  // The remote is read again at this moment, since the mount point may by now be empty or hold
  // someone else's mapping; in both cases nothing is touched.
  auto remote = redirector.mapped_remote(mount_point);
  if (!remote || !redirector.is_own_remote(*remote, port)) return;
  mount_log.write(fmt::format("removing the mapping a timed-out attempt left at {}", mount_point));
  (void)redirector.unmount_drive(mount_point);
}

}  // namespace

// Pauses grow by a second per failed attempt and stop at seven: after attempts 1, 2 and 3 they are
// 1, 2 and 3 s, after attempt 9 still 7 s. An attempt below 1 counts as 1.
base::Duracao mount_attempt_pause(int attempt) {
  return std::chrono::seconds(std::clamp(attempt, 1, 7));
}

// Judges the form alone; a folder that does not exist passes and is left to prepare_mount_point.
Result<void> validate_mount_point(std::string_view mount_point) {
  if (is_drive_letter(mount_point) || is_absolute_folder(mount_point)) return {};
  return base::falha(fmt::format(
      "invalid mount point \"{}\": use a drive letter such as J: or an absolute folder path",
      mount_point));
}

// Takes 32 bits so that a caller holding a larger number gets a refusal. From mount_webdav, whose
// port has 16 bits, only 0 can fail.
Result<void> validate_port(std::uint32_t port) {
  if (port >= 1 && port <= 65535) return {};
  return base::falha(fmt::format("invalid WebDAV port {}: use a port from 1 to 65535", port));
}

// --- ServerThread ----------------------------------------------------------

Result<ServerThread> ServerThread::spawn(std::move_only_function<void()> body) {
  // The channel lets join wait with a limit, which std::thread cannot do by itself.
  auto [ended_sender, ended_receiver] = base::canal_unico<std::monostate>();
  try {
    std::thread thread([body = std::move(body), ended = std::move(ended_sender)]() mutable {
      // Linux allows 15 characters in a thread name and refuses a longer one; this has 13.
      pthread_setname_np(pthread_self(), "webdav-server");
      body();
      body = nullptr;  // what the run owned goes before we say it ended
      ended.enviar(std::monostate{});
    });
    return ServerThread(std::move(thread), std::move(ended_receiver));
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start another thread; callers get an ordinary
    // error instead.
    return base::falha(e.what());
  }
}

ServerThread& ServerThread::operator=(ServerThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable ends the process, so the current one is
    // detached first.
    let_go();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

// Detaches instead of joining, so dropping the object never waits for a server that is slow to
// stop. The body must therefore own all it uses.
ServerThread::~ServerThread() { let_go(); }

void ServerThread::let_go() {
  if (thread_.joinable()) thread_.detach();
}

base::Tarefa<bool> ServerThread::join(base::Duracao limit) {
  // No thread to wait for counts as ended. That includes one let go by an earlier join that timed
  // out, so a second call returns true even if that thread still runs.
  if (!thread_.joinable()) co_return true;
  auto ended = co_await base::com_limite(ended_.receber(), limit);
  // Only the timeout means the body may still be running. Another error means the sender went away
  // without a message, which also puts the thread past its body.
  if (!ended && ended.error().e(base::TipoErro::tempo_esgotado)) {
    let_go();
    co_return false;
  }
  thread_.join();  // past its body: only the return is left
  co_return true;
}

// The same wait as join for callers outside a coroutine; it holds up the calling thread.
bool ServerThread::join_blocking(base::Duracao limit) {
  if (!thread_.joinable()) return true;
  auto ended = ended_.receber_bloqueando(limit);
  if (!ended && ended.error().e(base::TipoErro::tempo_esgotado)) {
    let_go();
    return false;
  }
  thread_.join();
  return true;
}

// --- the procedure ---------------------------------------------------------

Result<bool> remove_own_mapping(Redirector& redirector, MountLog& mount_log,
                                const std::string& mount_point, std::uint16_t port) {
  // False means there was nothing to remove and true that a leftover of ours was detached. Both
  // let the mount proceed; an error stops it.
  if (!redirector.drive_is_mapped(mount_point)) return false;
  auto remote = redirector.mapped_remote(mount_point);
  // A mapping whose remote cannot be read is treated as foreign, since nothing shows it to be
  // ours.
  if (!remote || !redirector.is_own_remote(*remote, port)) {
    // Someone else's share or mount: never ours to remove.
    // A loopback mount of ours on another port still holds its id.
    static const std::regex mount_id("(drive[\\\\/])[0-9a-f]{32}");
    // Keeps the text around the id, so ".../drive/<32 hex digits>/Lexoria" is shown as
    // ".../drive/…/Lexoria". A remote with no such id is shown as it is.
    std::string shown = remote ? std::regex_replace(*remote, mount_id, "$1…") : "something else";
    mount_log.write(fmt::format("mount point {} is in use by {} — leaving it", mount_point, shown));
    return base::falha(fmt::format(
        "mount point {} is already in use by {}; free it or choose another mount point",
        mount_point, shown));
  }
  log()->info("removing stale mount at {}", mount_point);
  mount_log.write("found stale mapping at mount point — detaching");
  if (auto removed = redirector.unmount_drive(mount_point); !removed) {
    mount_log.write(fmt::format("could not detach it: {}", removed.error().mensagem()));
    return std::unexpected(removed.error());
  }
  return true;
}

base::Tarefa<Result<MountHandle>> mount_webdav(std::shared_ptr<DriveOps> engine,
                                               std::string mount_point, std::uint16_t port,
                                               MountEnv env) {
  Redirector* redirector = env.redirector ? env.redirector : &system_redirector();
  MountLog* mount_log = env.log ? env.log : &default_mount_log();
  base::Dormidor& pauses = env.pauses ? *env.pauses : base::dormidor_real();
  const MountLimits limits = env.limits;

  // Both checks come before any log line, thread or redirector call, so a bad argument leaves no
  // trace to undo.
  if (auto valid = validate_mount_point(mount_point); !valid) co_return std::unexpected(valid.error());
  if (auto valid = validate_port(port); !valid) co_return std::unexpected(valid.error());

  mount_log->write(fmt::format("mount_webdav start: mount_point={} port={}", mount_point, port));
  // Blocking calls own copies of what they use (see run_blocking); each is
  // named rather than a temporary inside co_await, which g++ 12 destroys twice.
  auto check_stale = [redirector, mount_log, mount_point, port] {
    return remove_own_mapping(*redirector, *mount_log, mount_point, port);
  };
  auto stale = co_await base::run_blocking(std::move(check_stale));
  // A mount point in use by others ends the procedure here, before a server has been started.
  if (!stale) co_return std::unexpected(stale.error());

  // New for each mount. The server thread and the URL below must get the same id, since it is part
  // of the path being attached.
  std::string mount_id = base::uuid_v4_simples();
  // Every text that may hold the mount URL passes here before a log, an
  // error or a notification sees it.
  auto elided = [&](std::string_view text) { return elide_mount_id(text, mount_id); };
  auto [ready_sender, ready_receiver] = base::canal_unico<ReadySignal>();
  auto [stop_sender, stop_receiver] = base::canal_unico<std::monostate>();

  // The body owns its id, its share of the engine and its channel ends, because the thread may be
  // detached and outlive this coroutine.
  auto body = [mount_id, engine, ready = std::move(ready_sender), stop = std::move(stop_receiver),
               port, server_limits = env.server_limits]() mutable {
    run_webdav_thread(std::move(mount_id), std::move(engine), std::move(ready), std::move(stop),
                      port, std::move(server_limits));
  };
  auto spawned = env.spawn_thread ? env.spawn_thread(std::move(body))
                                  : ServerThread::spawn(std::move(body));
  if (!spawned) {
    co_return base::falha(
        fmt::format("failed to spawn WebDAV server thread: {}", spawned.error().mensagem()));
  }
  ServerThread thread = std::move(*spawned);

  // Three things can go wrong: no signal in time, the sender dropped without a signal, or a signal
  // that carries the bind error. Each is handled apart below.
  auto ready = co_await base::com_limite(ready_receiver.receber(), limits.ready);
  if (!ready && ready.error().e(base::TipoErro::tempo_esgotado)) {
    mount_log->write(fmt::format("server did not become ready within {}s (timeout)",
                                 whole_seconds(limits.ready)));
    // The stop message is left for a server that becomes ready late. There is no join here: the
    // thread is detached as this frame ends.
    stop_sender.enviar(std::monostate{});
    co_return base::falha(fmt::format("local WebDAV server did not become ready within {}s",
                                      whole_seconds(limits.ready)));
  }
  if (!ready) {
    mount_log->write("server thread ended before signalling readiness");
    co_await thread.join(limits.stop);
    co_return base::falha("local WebDAV server stopped before it finished starting");
  }
  if (!*ready) {
    std::string error = ready->error().message();
    mount_log->write(fmt::format("server bind FAILED on 127.0.0.1:{}: {}", port, error));
    stop_sender.enviar(std::monostate{});
    co_await thread.join(limits.stop);
    co_return base::falha(
        fmt::format("local WebDAV server could not start on 127.0.0.1:{}: {}", port, error));
  }
  mount_log->write(fmt::format("WebDAV server bound and ready on 127.0.0.1:{}", port));

  // From here a failure must take the running server down with it.
  auto fail = [&](base::Erro error) -> base::Tarefa<Result<MountHandle>> {
    std::string text = elided(error.mensagem());
    mount_log->write(fmt::format("attach (net use) ultimately FAILED: {}", text));
    stop_sender.enviar(std::monostate{});
    co_await thread.join(limits.stop);
    co_return base::falha(std::move(text));
  };

  auto forget = [redirector] { (void)redirector->forget_credential(); };
  // Passed as a copy, not moved, because the last failed attempt calls forget again.
  co_await base::run_blocking(forget);
  // Has to come before the attachment that will use the cache. An empty path leaves the
  // redirector's present setting alone.
  if (!env.write_cache.empty()) redirector->set_write_cache(env.write_cache);
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, webdav_root_prefix(mount_id));
  auto prepare = [redirector, mount_point] { return redirector->prepare_mount_point(mount_point); };
  auto prepared = co_await base::run_blocking(std::move(prepare));
  if (!prepared) co_return co_await fail(std::move(prepared.error()));

  for (int n = 1; n <= limits.max_attempts; ++n) {
    // Fresh flags for each attempt, held jointly with the blocking call, which may need them after
    // this frame is gone.
    auto attempt = std::make_shared<Attempt>();
    Result<AttachOutcome> outcome = base::falha("");
    std::optional<std::string> task_failure;
    // A timed-out attempt goes on after this frame has moved on.
    auto attach = [redirector, mount_log, attempt, url, mount_point, port] {
      auto result = redirector->attach_drive(url, mount_point);
      std::lock_guard lock(attempt->mutex);
      attempt->finished = true;
      attempt->succeeded = result.has_value();
      if (result && attempt->abandoned) {
        // Runs with the lock held. The procedure is not kept waiting by that: abandoned is already
        // set, so it has finished with the flags.
        remove_late_mapping(*redirector, *mount_log, mount_point, port);
      }
      return AttachOutcome{std::move(result)};
    };
    try {
      auto call = base::run_blocking(std::move(attach));
      outcome = co_await base::com_limite(std::move(call), limits.attempt);
    } catch (const std::exception& e) {
      // Only noted here, because C++ does not allow co_await inside a catch block and fail has to
      // be awaited.
      task_failure = e.what();
    }
    if (task_failure) {
      co_return co_await fail(base::Erro(fmt::format("mount task failed: {}", *task_failure)));
    }
    // A timeout ends the procedure without another try: the first call may still be at work on the
    // same mount point, and a second would run beside it.
    if (!outcome) {
      bool late_success = false;
      {
        std::lock_guard lock(attempt->mutex);
        attempt->abandoned = true;
        // True when the call succeeded between the time limit and this lock. It did not see
        // abandoned, so removing the mapping falls to this side.
        late_success = attempt->finished && attempt->succeeded;
      }
      if (late_success) {
        auto remove = [redirector, mount_log, mount_point, port] {
          remove_late_mapping(*redirector, *mount_log, mount_point, port);
        };
        // Awaited before fail, so the mapping is gone by the time its server is told to stop.
        co_await base::run_blocking(std::move(remove));
      }
      co_return co_await fail(base::Erro(
          fmt::format("mount timed out after {} seconds", whole_seconds(limits.attempt))));
    }
    if (outcome->result) {
      mount_log->write(fmt::format("net use attempt {}/{}: OK", n, limits.max_attempts));
      mount_log->write(fmt::format("MOUNTED ok at {}", mount_point));
      // The stop channel and the thread move into the handle; from here on, stopping the server is
      // up to its holder.
      co_return MountHandle{mount_point, std::move(stop_sender), std::move(thread), port};
    }
    std::string error = elided(outcome->result.error().mensagem());
    mount_log->write(fmt::format("net use attempt {}/{}: {}", n, limits.max_attempts, error));
    log()->warn("mount attempt {}/{} failed: {}", n, limits.max_attempts, error);
    // Pauses only between attempts. With a maximum of 3 the waits are 1 s and 2 s, and the third
    // failure goes straight on to the final error.
    if (n < limits.max_attempts) {
      co_await pauses.dormir(mount_attempt_pause(n));
      continue;
    }
    co_await base::run_blocking(forget);
    co_return co_await fail(std::move(outcome->result.error()));
  }
  // Reached only when the maximum is below 1. The server is already running by then, so this too
  // goes through fail.
  co_return co_await fail(base::Erro("no mount attempt was made"));
}

base::Tarefa<Result<void>> unmount_webdav(MountHandle handle, base::Duracao join_limit,
                                          MountEnv env) {
  Redirector* redirector = env.redirector ? env.redirector : &system_redirector();
  // The server outlives the mapping: what the redirector still uploads
  // after the detach goes to it.
  auto unmount = [redirector, mount_point = handle.mount_point] {
    return redirector->unmount_drive(mount_point);
  };
  // The result is kept until the end: even when the detach fails, the server is stopped and the
  // caller still gets that error.
  auto result = co_await base::run_blocking(std::move(unmount));
  if (handle.shutdown) {
    handle.shutdown->enviar(std::monostate{});
    handle.shutdown.reset();
  }
  if (handle.server_thread) {
    // A thread that overruns the limit is detached and does not turn the unmount into a failure.
    co_await handle.server_thread->join(join_limit);
    handle.server_thread.reset();
  }
  auto forget = [redirector] { (void)redirector->forget_credential(); };
  if (handle.port) co_await base::run_blocking(forget);
  co_return result;
}

}  // namespace drive_core
