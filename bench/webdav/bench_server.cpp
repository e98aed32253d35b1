// The server side of bench/webdav/run: the loopback WebDAV server over the
// in-memory Drive, holding exactly the files the run script gives nginx.
//
//   webdav-bench-server --port N --work-dir DIR --big FILE --children N
//
// FILE becomes "big.bin" at the Drive root through a hard link (the fake's
// upload path), so both servers read the same inode and the same page-cache
// pages. "many" is a folder of N empty files named f00001.txt and so on, the
// names the script creates for nginx. Prints the mount URL on its first line
// once the server listens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/drive-core/src/webdav/server.h"
#include "base/cripto.h"
#include "base/log.h"
#include "tests/fake_drive/fake_drive.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs("usage: webdav-bench-server --port N --work-dir DIR --big FILE --children N\n",
             stderr);
  return 2;
}

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out <= max;
}

// The fake's upload hard-links the local file, which is what keeps a 1 GiB
// file out of this process's memory; add_file would hold it as a string.
bool add_big_file(drive_core::FakeDrive& drive, const fs::path& file) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, drive.upload_file("", "big.bin", file, std::nullopt, std::nullopt),
      boost::asio::use_future);
  io.run();
  auto node = done.get();
  if (!node) {
    fmt::print(stderr, "webdav-bench-server: {}\n", node.error().mensagem());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, children = 0;
  std::optional<fs::path> work_dir, big;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (!value) return usage();
    if (arg == "--port") {
      if (!parse_number(value, 65535, port)) return usage();
    } else if (arg == "--children") {
      if (!parse_number(value, 1000000, children)) return usage();
    } else if (arg == "--work-dir") {
      work_dir = fs::path(value);
    } else if (arg == "--big") {
      big = fs::path(value);
    } else {
      return usage();
    }
  }
  if (!work_dir || !big) return usage();

  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::iniciar_log_stderr(base::NivelLog::aviso);

  auto drive = std::make_shared<drive_core::FakeDrive>(*work_dir);
  if (!add_big_file(*drive, *big)) return 1;
  drive->add_folder("many");
  for (unsigned long n = 1; n <= children; ++n)
    drive->add_file(fmt::format("many/f{:05}.txt", n), "");

  auto server = drive_core::WebdavServer::start(base::uuid_v4_simples(), drive,
                                                static_cast<std::uint16_t>(port));
  if (!server) {
    fmt::print(stderr, "webdav-bench-server: {}\n", server.error().mensagem());
    return 1;
  }
  fmt::print("{}\n", (*server)->mount_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
