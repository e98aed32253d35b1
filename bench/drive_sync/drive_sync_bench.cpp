// drive_sync_bench [children] [changes] [cached] [pinned]
//
// Times a refresh of one folder with `children` files (default 10 000) and a
// change-feed pass over `changes` entries (default 50 000) against the local
// stand-in service, once writing each node in its own transaction and once
// writing each page of nodes in one.
//
// Then, on a cache holding `cached` nodes (default 100 000): the listing of
// the root from the cache, the unpin of a folder with `pinned` offline copies
// (default 2 000), and a refresh that prunes `pinned` vanished children.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// A running service with the drive API installed on it. The Stand owns the service, so it must
// outlive the engines that use its address.
struct Stand {
  std::unique_ptr<ServicoLocal> service;
  std::shared_ptr<DriveApiLocal> drive;
};

Stand start_service() {
  auto started = ServicoLocal::iniciar();
  // Setup failures end the program at once, so callers get a Stand that is ready to use.
  if (!started) {
    fmt::print(stderr, "cannot start the stand-in service: {}\n", started.error().mensagem());
    std::exit(1);
  }
  Stand s{std::move(*started), nullptr};
  // The same token goes to the engine's ApiClient in fresh_engine; the two must match for its
  // requests to be accepted.
  s.service->exigir_token(kToken);
  s.drive = DriveApiLocal::install(*s.service);
  return s;
}

DriveEngine fresh_engine(const Stand& stand, const fs::path& dir, bool grouped) {
  // Wiping the directory gives each run an empty cache, so no timing profits from rows an earlier
  // run stored. An engine still using the same directory must be gone before this call.
  fs::remove_all(dir);
  auto store = drive_core::open_store(dir);
  if (!store) {
    fmt::print(stderr, "cannot open the store: {}\n", store.error().mensagem());
    std::exit(1);
  }
  EngineOptions options;
  // The one option that differs between the two columns of the first table: false writes node by
  // node, true page by page.
  options.group_page_writes = grouped;
  options.temp_dir = dir;
  return DriveEngine(drive_core::ApiClient(stand.drive->base_url(), kToken), std::move(*store),
                     options);
}

// `total` nodes: a hundred top-level folders with their files, a folder
// "Pinned" whose `pinned` files have offline copies, and a folder "Stale"
// whose `pinned` cached children the service no longer lists.
bool fill_cache(const drive_core::CacheStore& store, int total, int pinned, const fs::path& source) {
  std::ofstream(source) << "offline bytes";
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](std::string path, const char* type) {
    drive_core::DriveNode node;
    // For a top-level path rfind returns npos, and npos + 1 wraps to 0, so the whole path becomes
    // the name.
    node.name = path.substr(path.rfind('/') + 1);
    node.path = path;
    node.type = type;
    node.etag = "e1";
    // The node took its own copy of the path above, so the string can be moved into the row here.
    rows.emplace_back(std::move(path), drive_core::drive_node_to_json(node));
  };
  add("Pinned", "folder");
  add("Stale", "folder");
  for (int i = 0; i < pinned; ++i) {
    add(fmt::format("Pinned/doc-{:05}.pdf", i), "file");
    add(fmt::format("Stale/old-{:05}.pdf", i), "file");
  }
  constexpr int kFolders = 100;
  for (int f = 0; f < kFolders; ++f) add(fmt::format("Folder {:03}", f), "folder");
  // Fills up to the total, counting the rows already added. With 100000 nodes and 2000 pinned, 2 +
  // 4000 + 100 rows exist, so 95898 files follow. A total below what is already there adds none,
  // and the cache then holds more than asked.
  for (int i = 0; static_cast<int>(rows.size()) < total; ++i) {
    // The remainder spreads the files evenly over the folders: file 250 lands in "Folder 050".
    add(fmt::format("Folder {:03}/file-{:06}.pdf", i % kFolders, i), "file");
  }
  if (auto r = store.upsert_nodes(rows); !r) {
    fmt::print(stderr, "cannot fill the cache: {}\n", r.error().mensagem());
    return false;
  }
  if (auto r = store.pin("Pinned"); !r) return false;
  for (int i = 0; i < pinned; ++i) {
    auto r = store.commit_cached_file(fmt::format("Pinned/doc-{:05}.pdf", i), source, "e1");
    // The call can fail, or succeed with a false value; either way the copy is not in place and
    // the unpin would be timed on fewer files than reported.
    if (!r || !*r) {
      fmt::print(stderr, "cannot place an offline copy\n");
      return false;
    }
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 50'000;
  std::random_device rd;
  // The process id and a random number keep runs at the same time out of each other's directories.
  const fs::path work = fs::temp_directory_path() / fmt::format("drive-sync-bench-{}-{:x}", ::getpid(), rd());
  base::Runtime runtime(2);

  // The services are filled before any clock starts, and both write modes read the same data.
  Stand folder_stand = start_service();
  folder_stand.drive->put_folder("Big");
  for (int i = 0; i < children; ++i) folder_stand.drive->put_file(fmt::format("Big/file-{:06}.pdf", i), "x");

  Stand feed_stand = start_service();
  for (int i = 0; i < changes; ++i) feed_stand.drive->put_file(fmt::format("C/doc-{:06}.pdf", i), "x");

  fmt::print("{:<34} {:>12} {:>12}\n", "", "per row (s)", "per page (s)");
  double refresh[2] = {};
  double feed[2] = {};
  // The loop value is both the write mode and the column: 0 is per row, 1 is per page.
  for (int grouped = 0; grouped < 2; ++grouped) {
    {
      // The inner block destroys this engine before the next round wipes and reopens the same
      // directory. Opening the store stays outside the timing.
      DriveEngine engine = fresh_engine(folder_stand, work / "refresh", grouped);
      const auto start = std::chrono::steady_clock::now();
      auto r = runtime.bloquear_em(engine.refresh_folder("Big"));
      refresh[grouped] = seconds_since(start);
      // A short listing would look fast, so the count must match before the figure is kept.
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
        // This one error means that the page limit was reached and another pass should continue;
        // any other error ends the run. The match is on the exact text, so it must change together
        // with the engine's message. The time covers all the passes.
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

  const int cached = argc > 3 ? std::atoi(argv[3]) : 100'000;
  const int pinned = argc > 4 ? std::atoi(argv[4]) : 2'000;
  Stand cache_stand = start_service();
  // The service knows this folder but lists nothing in it, while the cache gets its children from
  // fill_cache. The last refresh must therefore remove them all.
  cache_stand.drive->put_folder("Stale");
  DriveEngine engine = fresh_engine(cache_stand, work / "cache", true);
  if (!fill_cache(engine.store(), cached, pinned, work / "copy-source")) return 1;
  fmt::print("\n{:<34} {:>12}\n", fmt::format("with {} cached nodes", cached), "time (ms)");

  constexpr int kListings = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kListings; ++i) {
    // The root has 102 folders however many nodes are cached, so this shows what finding a few
    // children in a large cache costs.
    auto r = runtime.bloquear_em(engine.cached_children(""));
    if (!r) {
      fmt::print(stderr, "root listing failed: {}\n", r.error().mensagem());
      return 1;
    }
  }
  // Total seconds times 1000 over 20 listings gives the mean in milliseconds for one.
  fmt::print("{:<34} {:>12.2f}\n", "root listing from the cache", seconds_since(start) * 1000 / kListings);

  start = std::chrono::steady_clock::now();
  if (auto r = runtime.bloquear_em(engine.unpin_folder("Pinned")); !r) {
    fmt::print(stderr, "unpin failed: {}\n", r.error().mensagem());
    return 1;
  }
  fmt::print("{:<34} {:>12.2f}\n", fmt::format("unpin of {} offline copies", pinned),
             seconds_since(start) * 1000);

  start = std::chrono::steady_clock::now();
  // The empty result is part of the check: a child still listed would mean that the pruning did
  // not happen.
  if (auto r = runtime.bloquear_em(engine.refresh_folder("Stale")); !r || !r->empty()) {
    fmt::print(stderr, "prune failed: {}\n", r ? "children listed" : r.error().mensagem());
    return 1;
  }
  fmt::print("{:<34} {:>12.2f}\n", fmt::format("refresh pruning {} children", pinned),
             seconds_since(start) * 1000);
  std::error_code ec;
  // With an error code the call does not throw on a file system error, so a failed cleanup does
  // not spoil a finished run.
  fs::remove_all(work, ec);
  return 0;
}
