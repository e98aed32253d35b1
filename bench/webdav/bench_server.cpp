// The server side of bench/webdav/run: the loopback WebDAV server over the
// in-memory Drive, holding exactly the files the run script gives nginx.
//
//   webdav-bench-server --port N --work-dir DIR --big FILE --children N
//
// FILE becomes "big.bin" at the Drive root through a hard link, so both
// servers read the same inode and the same page-cache
// pages. "many" is a folder of N empty files named f00001.txt and so on, the
// names the script creates for nginx. Prints the mount URL on its first line
// once the server listens, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

  std::error_code ec;
  if (!fs::is_regular_file(*big, ec)) {
    fmt::print(stderr, "webdav-bench-server: {} is not a regular file\n", big->string());
    return 1;
  }
  auto drive = std::make_shared<drive_core::FakeDrive>(*work_dir);
  // A hard link: a string-held file would put the whole file in our memory.
  drive->add_file_from("big.bin", *big);
  if (drive->node("big.bin")->size != static_cast<std::int64_t>(fs::file_size(*big, ec))) {
    fmt::print(stderr, "webdav-bench-server: cannot link or copy {} into {}\n", big->string(),
               work_dir->string());
    return 1;
  }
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
