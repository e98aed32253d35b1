// drive_sync_bench [children] [changes]
//
// Times a refresh of one folder with `children` files (default 10 000) and a
// change-feed pass over `changes` entries (default 50 000) against the local
// stand-in service, once writing each node in its own transaction and once
// writing each page of nodes in one.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "agent/drive-core/src/sync/engine.h"
#include "base/runtime.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace {

namespace fs = std::filesystem;
using drive_core::DriveEngine;
using drive_core::EngineOptions;
using lexoria::teste::DriveApiLocal;
using lexoria::teste::ServicoLocal;

constexpr const char* kToken = "bench-token";

struct Stand {
  std::unique_ptr<ServicoLocal> service;
  std::shared_ptr<DriveApiLocal> drive;
};

Stand start_service() {
  auto started = ServicoLocal::iniciar();
  if (!started) {
    fmt::print(stderr, "cannot start the stand-in service: {}\n", started.error().mensagem());
    std::exit(1);
  }
  Stand s{std::move(*started), nullptr};
  s.service->exigir_token(kToken);
  s.drive = DriveApiLocal::install(*s.service);
  return s;
}

DriveEngine fresh_engine(const Stand& stand, const fs::path& dir, bool grouped) {
  fs::remove_all(dir);
  auto store = drive_core::open_store(dir);
  if (!store) {
    fmt::print(stderr, "cannot open the store: {}\n", store.error().mensagem());
    std::exit(1);
  }
  EngineOptions options;
  options.group_page_writes = grouped;
  options.temp_dir = dir;
  return DriveEngine(drive_core::ApiClient(stand.drive->base_url(), kToken), std::move(*store),
                     options);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 50'000;
  std::random_device rd;
  const fs::path work = fs::temp_directory_path() / fmt::format("drive-sync-bench-{}-{:x}", ::getpid(), rd());
  base::Runtime runtime(2);

  Stand folder_stand = start_service();
  folder_stand.drive->put_folder("Big");
  for (int i = 0; i < children; ++i) folder_stand.drive->put_file(fmt::format("Big/file-{:06}.pdf", i), "x");

  Stand feed_stand = start_service();
  for (int i = 0; i < changes; ++i) feed_stand.drive->put_file(fmt::format("C/doc-{:06}.pdf", i), "x");

  fmt::print("{:<34} {:>12} {:>12}\n", "", "per row (s)", "per page (s)");
  double refresh[2] = {};
  double feed[2] = {};
  for (int grouped = 0; grouped < 2; ++grouped) {
    {
      DriveEngine engine = fresh_engine(folder_stand, work / "refresh", grouped);
      const auto start = std::chrono::steady_clock::now();
      auto r = runtime.bloquear_em(engine.refresh_folder("Big"));
      refresh[grouped] = seconds_since(start);
      if (!r || r->size() != static_cast<std::size_t>(children)) {
        fmt::print(stderr, "refresh failed: {}\n", r ? "wrong count" : r.error().mensagem());
        return 1;
      }
    }
    {
      DriveEngine engine = fresh_engine(feed_stand, work / "feed", grouped);
      const auto start = std::chrono::steady_clock::now();
      // A pass reads at most 100 pages; a longer feed takes further passes.
      for (;;) {
        auto r = runtime.bloquear_em(engine.sync_changes());
        if (r) break;
        if (r.error().mensagem() != "changes feed exceeded 100 pages") {
          fmt::print(stderr, "change pass failed: {}\n", r.error().mensagem());
          return 1;
        }
      }
      feed[grouped] = seconds_since(start);
    }
  }
  fmt::print("{:<34} {:>12.2f} {:>12.2f}\n", fmt::format("refresh of {} children", children),
             refresh[0], refresh[1]);
  fmt::print("{:<34} {:>12.2f} {:>12.2f}\n", fmt::format("change pass of {} entries", changes),
             feed[0], feed[1]);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
