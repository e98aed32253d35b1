// Serves a Drive over WebDAV on 127.0.0.1 until SIGINT or SIGTERM, for the
// real-client tests, the benchmarks and trying the server by hand.
//
//   drive-webdav [--port N] [--engine fake] [--work-dir DIR] [--seed]
//                [--mount-id HEX32]
//
// Prints the mount URL on its first line of standard output once the server
// listens. The engine is selectable: "fake" is the in-memory Drive (content
// files under --work-dir, a fresh temporary folder by default). The engine
// that talks to the Drive API plugs in here once it implements DriveOps.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/cripto.h"
#include "base/log.h"
#include "agent/drive-core/src/webdav/server.h"
#include "tests/fake_drive/fake_drive.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: drive-webdav [--port N] [--engine fake] [--work-dir DIR] [--seed] "
      "[--mount-id HEX32]\n",
      stderr);
  return 2;
}

void seed(drive_core::FakeDrive& drive) {
  drive.add_folder("Documentos");
  drive.add_folder("Documentos/Processos");
  drive.add_file("Documentos/Leia-me.txt", "Arquivos do escritório.\n");
  drive.add_file("Documentos/Processos/peticao.txt", "Petição inicial.\n");
  drive.add_folder("Modelos", /*read_only=*/true);
  drive.add_file("Modelos/contrato.txt", "Modelo de contrato.\n", std::nullopt, true);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 17818;
  std::string engine_kind = "fake";
  std::string mount_id = base::uuid_v4_simples();
  std::optional<fs::path> work_dir;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* text = value();
      if (!text) return usage();
      char* end = nullptr;
      errno = 0;
      port = std::strtoul(text, &end, 10);
      if (errno != 0 || *end != '\0' || port > 65535) return usage();
    } else if (arg == "--engine") {
      const char* text = value();
      if (!text) return usage();
      engine_kind = text;
    } else if (arg == "--work-dir") {
      const char* text = value();
      if (!text) return usage();
      work_dir = fs::path(text);
    } else if (arg == "--mount-id") {
      const char* text = value();
      if (!text || std::string(text).size() != 32) return usage();
      mount_id = text;
    } else if (arg == "--seed") {
      seeded = true;
    } else {
      return usage();
    }
  }
  if (engine_kind != "fake") {
    fmt::print(stderr, "drive-webdav: engine \"{}\" is not available in this build; use fake\n",
               engine_kind);
    return 2;
  }

  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::iniciar_log_stderr(base::NivelLog::info);

  bool temporary_work_dir = !work_dir;
  if (!work_dir) {
    std::string pattern = (fs::temp_directory_path() / "drive-webdav-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      fmt::print(stderr, "drive-webdav: cannot create a work folder\n");
      return 1;
    }
    work_dir = fs::path(pattern);
  }
  auto drive = std::make_shared<drive_core::FakeDrive>(*work_dir);
  if (seeded) seed(*drive);

  auto server = drive_core::WebdavServer::start(mount_id, drive, static_cast<std::uint16_t>(port));
  if (!server) {
    fmt::print(stderr, "drive-webdav: {}\n", server.error().mensagem());
    return 1;
  }
  fmt::print("{}\n", (*server)->mount_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  if (temporary_work_dir) {
    std::error_code ignored;
    fs::remove_all(*work_dir, ignored);
  }
  return 0;
}
