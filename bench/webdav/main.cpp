// webdav_bench [--size-mib N] [--children N] [--rounds N]
//
// Serves the same files from the Drive's WebDAV server (in a child process,
// with the in-memory Drive handing out its stored files as a cache would) and
// from nginx with its DAV modules, both on loopback, one request per
// connection. Prints the median time of each request kind, the ratio
// server/nginx, and the peak resident memory of each server process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/server.h"
#include "tests/fake_drive/fake_drive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `bytes` counts everything received, the response head included.
struct Exchange {
  double seconds = 0;
  std::uint64_t bytes = 0;
  int status = 0;
};

// The request must ask for "Connection: close": reading ends only when the server closes, and a
// connection kept alive would hold the loop. The time covers connecting, sending and receiving to
// the end.
Exchange round_trip(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  auto start = Clock::now();
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::vector<char> buffer(1 << 20);
  Exchange result;
  std::string first;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    // Keeps just the start of the reply, enough for the status line even if it trickles in over
    // several reads.
    if (first.size() < 16) first.append(buffer.data(), std::min<std::size_t>(n, 16));
    result.bytes += n;
    // End of file arrives as an error code and is the normal way out. Other read errors leave the
    // same way and show up as a missing status or a low byte count.
    if (ec) break;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // In "HTTP/1.1 207 ..." the code occupies indexes 9 to 11, so 12 bytes are needed; with fewer,
  // the status stays 0.
  if (first.size() >= 12) result.status = std::atoi(first.substr(9, 3).c_str());
  return result;
}

// Takes a copy, so sorting leaves the caller's order alone. `values` must not be empty. Three
// values give index 1, the middle one; four give index 2, the upper of the middle pair.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// VmHWM is the kernel's high-water mark of resident memory. From "VmHWM:   5120 kB", `substr(6)`
// drops the label and `stoull` skips the blanks and stops at the unit, giving 5120. Returns 0 if
// the process is gone.
std::uint64_t peak_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  // Port 0 makes the kernel choose a free port; the acceptor closes on return, leaving the number
  // for nginx to bind.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs the Drive's server in a child over `root` and reports its port.
pid_t start_drive_server(const fs::path& root, const fs::path& work, std::uint16_t& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server starts, because new threads inherit the mask. SIGTERM then stays
    // pending for `sigwait` instead of ending the child by its default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto drive = std::make_shared<drive_core::FakeDrive>(work);
    drive->add_folder("pasta");
    // The iterator yields a directory before its contents, so each folder is added ahead of the
    // files in it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string path = fs::relative(entry.path(), root).generic_string();
      if (entry.is_directory()) drive->add_folder(path);
      else drive->add_file_from(path, entry.path());
    }
    // The fixed 32-character string must match the one `main` passes to `webdav_root_prefix`, or
    // the request paths would not fit this server.
    auto server = drive_core::WebdavServer::start(std::string(32, 'a'), drive, 0);
    // A failed start is reported as port 0.
    std::uint16_t bound = server ? (*server)->port() : 0;
    (void)!::write(pipe_fds[1], &bound, sizeof bound);
    int received = 0;
    sigwait(&signals, &received);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Blocks until the child has loaded the tree and started its server, so it also serves as the
  // ready signal. If the child dies first, the read meets end of file, since the parent has closed
  // its own write end, and the port becomes 0.
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(pipe_fds[0]);
  return pid;
}

// With `daemon off` and `master_process off` nginx stays a single process under the forked pid, so
// the peak memory and the SIGTERM in `main` concern the process that does the serving.
pid_t start_nginx(const fs::path& root, const fs::path& work, std::uint16_t port) {
  fs::create_directories(work);
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before nginx reads it. Doubled braces come out as single ones.
  std::ofstream(work / "nginx.conf") << fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid;\n"
      "error_log {0}/error.log;\n"
      "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/body;\n"
      "  server {{ listen 127.0.0.1:{1}; root {2}; location / {{\n"
      "    dav_methods PUT DELETE MKCOL COPY MOVE; dav_ext_methods PROPFIND OPTIONS; }} }} }}\n",
      work.string(), port, root.string());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// One unexpected reply clears `ok` for good, but measuring goes on; `main` turns it into the exit
// code.
struct Figures {
  double get = 0;
  double propfind = 0;
  std::uint64_t peak = 0;
  bool ok = true;
};

Figures measure(const char* name, pid_t pid, std::uint16_t port, const std::string& prefix,
                std::uint64_t size, int rounds) {
  Figures figures;
  std::vector<double> gets, propfinds;
  for (int i = 0; i < rounds; ++i) {
    auto get = round_trip(port, fmt::format("GET {}/grande.bin HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n", prefix));
    // Compared with `<` because `bytes` includes the response head and so exceeds the file size on
    // a full reply.
    if (get.status != 200 || get.bytes < size) figures.ok = false;
    gets.push_back(get.seconds);
  }
  // Read before the listings, so the figure reflects start-up and the downloads, not PROPFIND.
  figures.peak = peak_kib(pid);
  // Three listings per round: 3 rounds give 9 samples, and the median is the fifth smallest.
  for (int i = 0; i < rounds * 3; ++i) {
    auto listing = round_trip(port, fmt::format("PROPFIND {}/pasta/ HTTP/1.1\r\nHost: x\r\n"
                                              "Depth: 1\r\nConnection: close\r\n\r\n", prefix));
    if (listing.status != 207) figures.ok = false;
    propfinds.push_back(listing.seconds);
  }
  figures.get = median(gets);
  figures.propfind = median(propfinds);
  // Throughput comes from the median: 1024 MiB in 0.5 s prints as 2048 MiB/s.
  fmt::print("{:<8} GET {:.3f} s ({:.0f} MiB/s)  PROPFIND {:.1f} ms  peak RSS {} KiB{}\n", name,
             figures.get, size / 1048576.0 / figures.get, figures.propfind * 1000, figures.peak,
             figures.ok ? "" : "  (unexpected replies)");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int children = 10000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    else if (arg == "--children") children = std::stoi(argv[i + 1]);
    else if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  // `mkdtemp` replaces the X characters in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "webdav-bench-XXXXXX").string();
  fs::path work = ::mkdtemp(pattern.data());
  fs::path root = work / "root";
  fs::create_directories(root / "pasta");
  {
    // The block closes the stream, so the file is complete before either server opens or links it.
    std::ofstream big(root / "grande.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < size_mib; ++i) big.write(block.data(), block.size());
  }
  for (int i = 0; i < children; ++i)
    std::ofstream(root / "pasta" / fmt::format("documento {:05}.txt", i)) << "conteúdo\n";
  const std::uint64_t size = size_mib << 20;

  std::uint16_t drive_port = 0;
  pid_t drive = start_drive_server(root, work / "drive", drive_port);
  std::uint16_t nginx_port = free_port();
  pid_t nginx = start_nginx(root, work / "nginx", nginx_port);
  ::usleep(500000);

  fmt::print("{} MiB file, {} children, {} rounds, one request per connection\n", size_mib,
             children, rounds);
  Figures ours = measure("drive", drive, drive_port,
                         drive_core::webdav_root_prefix(std::string(32, 'a')), size, rounds);
  Figures peer = measure("nginx", nginx, nginx_port, "", size, rounds);
  // Ratios of times, so above 1 the Drive is slower: 0.6 s against 0.5 s prints 1.20.
  fmt::print("ratio drive/nginx: GET {:.2f}, PROPFIND {:.2f}\n", ours.get / peer.get,
             ours.propfind / peer.propfind);

  ::kill(drive, SIGTERM);
  ::kill(nginx, SIGTERM);
  ::waitpid(drive, nullptr, 0);
  ::waitpid(nginx, nullptr, 0);
  // Removed only after both children have been waited for, so neither is still using the
  // directory. A failed removal does not affect the exit code.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return ours.ok && peer.ok ? 0 : 1;
}
