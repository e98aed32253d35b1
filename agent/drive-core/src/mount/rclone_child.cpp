/*
 * Starts an rclone child, follows its log and reports its end. start hands over the configuration,
 * opens the log and a pidfd, then leaves the reaping to run_watch on a thread of its own. That
 * thread passes log lines to take_line and, once the pidfd reports the end, reaps the child and
 * publishes the result. The mutex covers the reap, so that kill, called from other threads, cannot
 * signal a pid already released. stray_rclone_mounts stands apart: it looks through /proc for
 * mounts without a supervisor.
 */
#ifndef _WIN32
#include "agent/drive-core/src/mount/rclone_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <cstring>

#include <fmt/format.h>

#include "base/arvore_processos.h"
#include "base/texto.h"

namespace drive_core {

namespace {

// The configuration holds the mount URL: it stays in memory, never in a
// file another process could read.
Result<int> config_descriptor(std::string_view config) {
  int fd = ::memfd_create("rclone-config", MFD_CLOEXEC);
  if (fd < 0) return base::falha(fmt::format("memfd_create failed: {}", std::strerror(errno)));
  std::size_t done = 0;
  while (done < config.size()) {
    auto n = ::write(fd, config.data() + done, config.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return base::falha("cannot write rclone's configuration");
    }
    // A write may take fewer bytes than asked for; the loop goes on with the rest.
    done += static_cast<std::size_t>(n);
  }
  // The offset is left at the end, which does no harm to a child that opens /dev/fd/3: on Linux
  // that open starts at offset 0.
  return fd;
}

}  // namespace

Result<std::unique_ptr<RcloneChild>> RcloneChild::start(const std::vector<std::string>& argv,
                                                        std::string_view config,
                                                        const std::filesystem::path& log_file,
                                                        RcloneWatch watch) {
  // The log names the user's files: this user's only.
  int log_fd = ::open(log_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) {
    return base::falha(
        fmt::format("cannot create {}: {}", log_file.string(), std::strerror(errno)));
  }
  auto config_fd = config_descriptor(config);
  if (!config_fd) {
    ::close(log_fd);
    return std::unexpected(config_fd.error());
  }
  base::OpcoesProcesso options;
  options.descritores = {{*config_fd, 3}};
  // rclone unmounts itself on SIGTERM, so an agent that dies leaves neither
  // a child nor a dead endpoint behind; unfinished uploads stay in the
  // write cache for the next mount.
  options.sinal_ao_fim_do_pai = SIGTERM;
  auto started = base::ProcessoFilho::iniciar(argv, base::DestinoSaida::descartar,
                                              base::DestinoSaida::descartar, options);
  ::close(*config_fd);
  if (!started) {
    ::close(log_fd);
    return std::unexpected(started.error());
  }
  // Nothing has waited for the child yet, so its pid still names it even if it has already ended.
  auto pidfd = base::abrir_pidfd(started->pid());
  // Without a pidfd there is no watch thread to reap the child, so it is killed and waited for
  // here.
  if (!pidfd) {
    (void)base::matar_arvore(started->pid());
    (void)started->esperar();
    ::close(log_fd);
    return std::unexpected(pidfd.error());
  }
  std::unique_ptr<RcloneChild> child(
      new RcloneChild(std::move(*started), *pidfd, log_fd, std::move(watch)));
  // Started last, when the object is complete. The raw pointer stays valid because the destructor
  // joins the thread.
  child->thread_ = std::thread([raw = child.get()] { raw->run_watch(); });
  return child;
}

RcloneChild::RcloneChild(base::ProcessoFilho process, int pidfd, int log_fd, RcloneWatch watch)
    : process_(std::move(process)),
      pid_(process_.pid()),
      pidfd_(pidfd),
      log_fd_(log_fd),
      watch_(std::move(watch)) {}

// The end is marked as expected first, so this kill is not reported as a loss. stopping_ lets the
// thread leave even if the child outlasts kill's wait, and the join comes before the closes
// because the thread uses both descriptors. Must not run on the watch thread, inside a callback:
// it would join itself.
RcloneChild::~RcloneChild() {
  expect_end();
  if (!ended()) kill();
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(pidfd_);
  ::close(log_fd_);
}

void RcloneChild::take_line(std::string_view line) {
  std::string_view text = base::aparar(line);
  // Upload lines are taken first, so a failed upload, though logged as "ERROR : ", does not
  // replace last_error_.
  if (auto event = parse_upload_line(text)) {
    // run_watch sets ended_ before its last read of the log: lines found then can still set
    // last_error_, but send no upload event.
    if (watch_.upload && !ended()) watch_.upload(*event);
  } else if (text.find("ERROR : ") != std::string_view::npos ||
             text.find("CRITICAL: ") != std::string_view::npos ||
             text.find("Fatal error") != std::string_view::npos) {
    std::lock_guard lock(mutex_);
    last_error_ = std::string(text);
  }
}

void RcloneChild::run_watch() {
  // The log is followed as it grows; the pidfd tells the end at once.
  std::string partial;
  auto read_log = [&] {
    char buffer[8192];
    bool any = false;
    for (;;) {
      auto n = ::read(log_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the reader has caught up, not that the log is finished; the next pass
      // goes on from the same offset.
      if (n <= 0) break;
      any = true;
      partial.append(buffer, static_cast<std::size_t>(n));
      // Reads can cut a line in two: from "ab\ncd" the line "ab" is taken and "cd" waits in
      // partial for its newline.
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        take_line(std::string_view(partial).substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
    return any;
  };
  for (;;) {
    const bool any = read_log();
    pollfd ready{pidfd_, POLLIN, 0};
    // The pidfd turns readable when the child ends, which cuts the wait short. Otherwise the log
    // is read again after 100 ms, or at once if it had just grown.
    if (::poll(&ready, 1, any ? 0 : 100) > 0) break;
    if (stopping_.load()) return;
  }
  {
    // A zombie by now, so this does not block.
    std::lock_guard lock(mutex_);
    auto state = process_.esperar();
    // Set under the same lock as the reap, so kill sees either a pid not yet released or reaped_
    // already true.
    reaped_ = true;
    end_ = state ? state->descricao() : state.error().mensagem();
  }
  // Set after end_ is filled in: whoever sees ended() true can read the description.
  ended_.store(true);
  read_log();  // what it wrote last
  if (!partial.empty()) take_line(partial);
  // Called after the last log lines and without the mutex, so the callback can ask for
  // last_error() and get its final value.
  if (!expected_.load() && watch_.ended) watch_.ended(end_description());
}

std::string RcloneChild::end_description() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::string RcloneChild::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// An end already noticed gives true even with a limit of zero. True may come before the last log
// lines are read, so last_error() can still change after it.
bool RcloneChild::wait_end(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void RcloneChild::kill() {
  expect_end();
  {
    // Never after the reap: the pid may be someone else's by then.
    std::lock_guard lock(mutex_);
    if (!reaped_) (void)base::matar_arvore(pid_);
  }
  (void)wait_end(std::chrono::seconds(5));
}

std::vector<pid_t> stray_rclone_mounts(const std::filesystem::path& folder, pid_t except) {
  std::vector<pid_t> found;
  std::error_code ec;
  // An error while listing ends the scan, and what was found so far is returned.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Leaves only names made of digits, which std::stol can convert.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == except || pid == ::getpid()) continue;
    struct stat owner {};
    // A process that ended since it was listed fails the stat and is skipped.
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    // These positions follow rclone_mount_argv: "rclone", "mount", the remote, the folder; a
    // change of order there must be made here too. The folder is compared as text, so "/a/b/" does
    // not match "/a/b". An empty cmdline, as a zombie has, gives no arguments and is skipped.
    if (argv.size() < 4 || std::filesystem::path(argv[0]).filename() != "rclone" ||
        argv[1] != "mount" || argv[3] != folder.string()) {
      continue;
    }
    found.push_back(pid);
  }
  return found;
}

}  // namespace drive_core
#endif  // _WIN32
