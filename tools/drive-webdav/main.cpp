// Serves a Drive over WebDAV on 127.0.0.1 until SIGINT or SIGTERM, for the
// real-client tests, the benchmarks, the demo and trying the server by hand.
//
//   drive-webdav [--port N] [--engine fake|api] [--api-base URL] [--work-dir DIR]
//                [--seed] [--mount-id HEX32]
//
// Prints the mount URL on its first line of standard output once the server
// listens. The engine is selectable:
//   fake  the in-memory Drive (content files under --work-dir, a fresh
//         temporary folder by default);
//   api   the real engine over a Drive API: the one at --api-base, with the
//         device token taken from LEXORIA_DRIVE_TOKEN (never from the command
//         line, where other users could read it), or else a local stand-in
//         service started in this process. Its cache lives under --work-dir.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/cripto.h"
#include "base/log.h"
#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/webdav/server.h"
#include "base/runtime.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"
#include "tests/fake_drive/fake_drive.h"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: drive-webdav [--port N] [--engine fake|api] [--api-base URL] "
      "[--work-dir DIR] [--seed] [--mount-id HEX32]\n",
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

void seed(lexoria::teste::DriveApiLocal& drive) {
  drive.put_folder("Documentos");
  drive.put_folder("Documentos/Processos");
  drive.put_file("Documentos/Leia-me.txt", "Arquivos do escritório.\n");
  drive.put_file("Documentos/Processos/peticao.txt", "Petição inicial.\n");
  drive.put_folder("Modelos");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 17818;
  std::string engine_kind = "fake";
  std::string mount_id = base::uuid_v4_simples();
  std::optional<fs::path> work_dir;
  std::optional<std::string> api_base;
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
    } else if (arg == "--api-base") {
      const char* text = value();
      if (!text) return usage();
      api_base = text;
    } else if (arg == "--seed") {
      seeded = true;
    } else {
      return usage();
    }
  }
  if (engine_kind != "fake" && engine_kind != "api") {
    fmt::print(stderr, "drive-webdav: unknown engine \"{}\"; use fake or api\n", engine_kind);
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
  std::shared_ptr<drive_core::DriveOps> drive;
  // Kept alive while serving: the stand-in service and the sync loop's runtime.
  std::unique_ptr<lexoria::teste::ServicoLocal> service;
  std::shared_ptr<lexoria::teste::DriveApiLocal> service_drive;
  std::shared_ptr<drive_core::DriveEngine> engine;
  std::shared_ptr<drive_core::DriveEngine> loop_engine;
  std::unique_ptr<base::Runtime> sync_runtime;
  if (engine_kind == "fake") {
    auto fake = std::make_shared<drive_core::FakeDrive>(*work_dir);
    if (seeded) seed(*fake);
    drive = fake;
  } else {
    std::string token;
    if (api_base) {
      const char* from_env = std::getenv("LEXORIA_DRIVE_TOKEN");
      if (!from_env || !*from_env) {
        fmt::print(stderr, "drive-webdav: set LEXORIA_DRIVE_TOKEN to the device token\n");
        return 2;
      }
      token = from_env;
    } else {
      auto started = lexoria::teste::ServicoLocal::iniciar(0);
      if (!started) {
        fmt::print(stderr, "drive-webdav: {}\n", started.error().mensagem());
        return 1;
      }
      service = std::move(*started);
      token = base::uuid_v4_simples();
      service->exigir_token(token);
      service_drive = lexoria::teste::DriveApiLocal::install(*service);
      if (seeded) seed(*service_drive);
      api_base = service_drive->base_url();
    }
    auto store = drive_core::open_store(*work_dir / "cache");
    if (!store) {
      fmt::print(stderr, "drive-webdav: {}\n", store.error().mensagem());
      return 1;
    }
    engine = std::make_shared<drive_core::DriveEngine>(
        drive_core::ApiClient(*api_base, token), std::move(*store));
    // The loop runs on a copy of its own, which must outlive the runtime.
    loop_engine = std::make_shared<drive_core::DriveEngine>(*engine);
    sync_runtime = std::make_unique<base::Runtime>(1);
    sync_runtime->iniciar(loop_engine->run_sync_loop());
    drive = engine;
  }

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
  if (engine) engine->stop();
  sync_runtime.reset();  // ends the sync loop wherever it waits
  if (service) service->parar();
  if (temporary_work_dir) {
    std::error_code ignored;
    fs::remove_all(*work_dir, ignored);
  }
  return 0;
}
