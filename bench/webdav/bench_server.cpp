// The server side of bench/webdav/run: the loopback WebDAV server over the
// in-memory Drive, holding exactly the files the run script gives nginx.
//
//   webdav-bench-server --port N --work-dir DIR --big FILE --children N [--engine fake|api]
//
// FILE becomes "big.bin" at the Drive root through a hard link, so both
// servers read the same inode and the same page-cache
// pages. "many" is a folder of N empty files named f00001.txt and so on, the
// names the script creates for nginx. Prints the mount URL on its first line
// once the server listens, then serves until SIGINT or SIGTERM.
//
// With --engine api the Drive is the real engine with its SQLite cache over
// a stand-in service on loopback that holds "many" (and no big file): the
// listing then costs what it costs the application, service round trip
// included.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/webdav/server.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"
#include "base/cripto.h"
#include "base/log.h"
#include "tests/fake_drive/fake_drive.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: webdav-bench-server --port N --work-dir DIR --big FILE --children N "
      "[--engine fake|api]\n",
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
  std::string engine_kind = "fake";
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
    } else if (arg == "--engine" && (std::string(value) == "fake" || std::string(value) == "api")) {
      engine_kind = value;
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
  std::shared_ptr<drive_core::DriveOps> drive;
  std::unique_ptr<lexoria::teste::ServicoLocal> service;
  if (engine_kind == "fake") {
    auto fake = std::make_shared<drive_core::FakeDrive>(*work_dir);
    // A hard link: a string-held file would put the whole file in our memory.
    fake->add_file_from("big.bin", *big);
    if (fake->node("big.bin")->size != static_cast<std::int64_t>(fs::file_size(*big, ec))) {
      fmt::print(stderr, "webdav-bench-server: cannot link or copy {} into {}\n", big->string(),
                 work_dir->string());
      return 1;
    }
    fake->add_folder("many");
    for (unsigned long n = 1; n <= children; ++n)
      fake->add_file(fmt::format("many/f{:05}.txt", n), "");
    drive = fake;
  } else {
    auto started = lexoria::teste::ServicoLocal::iniciar(0);
    if (!started) {
      fmt::print(stderr, "webdav-bench-server: {}\n", started.error().mensagem());
      return 1;
    }
    service = std::move(*started);
    const std::string token = base::uuid_v4_simples();
    service->exigir_token(token);
    auto api = lexoria::teste::DriveApiLocal::install(*service);
    api->put_folder("many");
    for (unsigned long n = 1; n <= children; ++n)
      api->put_file(fmt::format("many/f{:05}.txt", n), "");
    auto store = drive_core::open_store(*work_dir / "cache");
    if (!store) {
      fmt::print(stderr, "webdav-bench-server: {}\n", store.error().mensagem());
      return 1;
    }
    drive = std::make_shared<drive_core::DriveEngine>(drive_core::ApiClient(api->base_url(), token),
                                                      std::move(*store));
  }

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
  if (service) service->parar();
  return 0;
}
