#pragma once
// A Drive engine on a fresh cache folder, talking to the stand-in service on
// loopback, for the engine's tests.

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/sync/engine.h"
#include "base/runtime.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace drive_core::testing {

namespace fs = std::filesystem;
using lexoria::teste::DriveApiLocal;
using lexoria::teste::DriveItem;
using lexoria::teste::FalhaRota;
using lexoria::teste::PedidoRecebido;
using lexoria::teste::RespostaLocal;
using lexoria::teste::ServicoLocal;

inline constexpr const char* kToken = "device-token-123";

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> paths_of(const std::vector<DriveNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.path);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / fmt::format("drive-engine-{}-{:x}", ::getpid(), rd());
    fs::create_directories(temp_dir());
    auto started = ServicoLocal::iniciar();
    ASSERT_TRUE(started) << started.error().mensagem();
    service_ = std::move(*started);
    service_->exigir_token(kToken);
    drive_ = DriveApiLocal::install(*service_);
    make_engine();
  }

  void TearDown() override {
    engine_.reset();
    if (service_) service_->parar();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void make_engine(EngineOptions options = {}, ApiTimeouts timeouts = {},
                   std::optional<std::string> base_url = std::nullopt) {
    engine_.reset();
    auto store = open_store(root_ / "cache");
    ASSERT_TRUE(store) << store.error().mensagem();
    options.temp_dir = temp_dir();
    engine_.emplace(ApiClient(base_url.value_or(drive_->base_url()), kToken, timeouts),
                    std::move(*store), options);
  }

  DriveEngine& engine() { return *engine_; }
  const CacheStore& store() { return engine_->store(); }
  fs::path temp_dir() const { return root_ / "tmp"; }
  fs::path work_dir() const { return root_; }

  template <class T>
  T run(base::Tarefa<T> task) {
    return runtime_.bloquear_em(std::move(task));
  }

  // Temporary downloads present in the engine's temporary folder.
  std::vector<std::string> downloads_left() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp_dir(), ec)) {
      const auto name = e.path().filename().string();
      if (name.starts_with(kTempDownloadPrefix)) names.push_back(name);
    }
    return names;
  }

  std::string route(std::string_view endpoint) const {
    return std::string(DriveApiLocal::kPrefix) + "/" + std::string(endpoint);
  }
  std::vector<PedidoRecebido> requests(std::string_view method, std::string_view endpoint) const {
    return service_->diario(method, route(endpoint));
  }
  // Requests to the Drive API of any kind.
  std::size_t drive_request_count() const {
    std::size_t n = 0;
    for (const auto& r : service_->diario()) {
      if (r.caminho.starts_with(DriveApiLocal::kPrefix)) ++n;
    }
    return n;
  }
  void fail_route(std::string method, std::string_view endpoint, FalhaRota fault) {
    service_->falhar(std::move(method), drive_->pattern(endpoint), std::move(fault));
  }
  // Takes the service off the air: connections are refused from now on.
  void stop_service() { service_->parar(); }

  // Makes the engine offline the way the application sees it happen: a
  // listing whose refresh fails. The status is left as it was.
  void go_offline() {
    const auto before = engine().status_snapshot();
    fail_route("GET", "tree", FalhaRota{.status = 503, .corpo = "{}", .vezes = 1});
    (void)run(engine().list_folder("offline-probe"));
    ASSERT_FALSE(engine().is_online());
    engine().status().set_syncing(before.detail);
    service_->limpar_diario();
  }

  // Puts a node in the cache as a listing would.
  void cache_node(const DriveNode& node) {
    ASSERT_TRUE(store().upsert_node(node.path, drive_node_to_json(node)));
  }
  // Leaves a copy and its row in the cache, as an earlier offline copy would
  // have, whatever the node and the pins say now.
  void cache_copy(std::string_view path, std::string_view bytes,
                  std::optional<std::string> etag = std::nullopt) {
    const fs::path copy = store().hashed_file_path(path);
    fs::create_directories(copy.parent_path());
    write_file(copy, bytes);
    exec_sql(fmt::format("INSERT OR REPLACE INTO cached_files (path, etag) VALUES ('{}', {})",
                         path, etag ? fmt::format("'{}'", *etag) : "NULL"));
  }

  // Runs SQL on the cache database through a second connection.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store().cache_dir() / "drive.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  // Leaves a cached row whose text no longer parses, as a damaged database
  // would, so that reads of it fail.
  void damage_row(std::string_view path) {
    exec_sql(fmt::format("UPDATE nodes SET json = '{{broken' WHERE path = '{}'", path));
  }

  base::Runtime runtime_{2};
  fs::path root_;
  std::unique_ptr<ServicoLocal> service_;
  std::shared_ptr<DriveApiLocal> drive_;
  std::optional<DriveEngine> engine_;
};

inline DriveNode file_node(std::string path, std::optional<std::string> etag = std::nullopt) {
  DriveNode n;
  n.path = std::move(path);
  n.name = n.path.substr(n.path.rfind('/') == std::string::npos ? 0 : n.path.rfind('/') + 1);
  n.type = "file";
  n.etag = std::move(etag);
  return n;
}

inline DriveNode folder_node(std::string path) {
  DriveNode n = file_node(std::move(path));
  n.type = "folder";
  return n;
}

}  // namespace drive_core::testing
