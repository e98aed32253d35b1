#pragma once
// An in-memory Drive behind `DriveOps`, for the WebDAV server's tests and the
// demo tool until the real engine is wired in. Content lives in files under a
// working folder so reads hand out real local files; everything else is a map
// from Drive path to node, guarded by one mutex.
//
// The mutation API (add_*, set_online, fail) lets a test script the service;
// the journal records every operation the server asked for, in order.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive-core/src/sync/drive_ops.h"

namespace drive_core {

class FakeDrive : public DriveOps {
 public:
  // `work_folder` receives the content files and the account cache folder;
  // it is created when missing and left in place afterwards.
  explicit FakeDrive(std::filesystem::path work_folder);

  // --- scripting -----------------------------------------------------------
  void set_online(bool online) { online_.store(online); }
  void add_folder(const std::string& path, bool read_only = false);
  // Adds or replaces a file; the etag is generated unless given.
  void add_file(const std::string& path, std::string_view content,
                std::optional<std::string> etag = std::nullopt,
                bool read_only = false);
  // Adds a file whose content is the local file (linked, or copied).
  void add_file_from(const std::string& path, const std::filesystem::path& local);
  // Whether the node counts as cached while offline (default: every node).
  void set_cached(const std::string& path, bool cached);
  // Reads hand out a temporary copy (as an uncached download would) instead
  // of the stored content file.
  void set_serve_temporary(bool temporary) { serve_temporary_.store(temporary); }
  // The next `times` calls of `operation` (its name in `DriveOps`) fail.
  void fail(const std::string& operation, Erro error, int times = 1);

  // --- inspection ----------------------------------------------------------
  std::optional<DriveNode> node(const std::string& path) const;
  std::optional<std::string> content(const std::string& path) const;
  std::vector<std::string> journal() const;
  int count(std::string_view operation) const;
  std::filesystem::path temp_folder() const { return work_ / "tmp"; }

  // --- DriveOps --------------------------------------------------------------
  bool is_online() const override { return online_.load(); }
  Task<bool> is_read_only(std::string path) override;
  std::filesystem::path cache_folder() const override { return work_ / "cache"; }
  Task<Result<DriveNode>> stat(std::string path) override;
  Task<Result<std::optional<DriveNode>>> lookup(std::string path) override;
  Task<Result<LocalFile>> open_for_read(std::string path) override;
  Task<Result<std::vector<DriveNode>>> list_folder(std::string path) override;
  Task<Result<DriveNode>> upload_file(std::string folder_path,
                                     std::optional<std::string> name,
                                     std::filesystem::path local_file,
                                     std::optional<std::string> replace_path,
                                     std::optional<std::string> if_match) override;
  Task<Result<DriveNode>> create_folder(std::string parent_path,
                                        std::string name) override;
  Task<Result<void>> delete_path(std::string path) override;
  Task<Result<DriveNode>> move_path(std::string from_path,
                                    std::string to_path) override;

 private:
  struct Entry {
    DriveNode node;
    std::filesystem::path content;  // files only
    bool cached = true;
  };

  // All private helpers expect `mutex_` held.
  void record(std::string line);
  std::optional<Erro> take_failure(const std::string& operation);
  Result<DriveNode> stat_locked(const std::string& path) const;
  bool is_folder_locked(const std::string& path) const;
  std::filesystem::path new_content_file();
  std::string new_etag();
  DriveNode make_node(const std::string& path, std::string type) const;

  const std::filesystem::path work_;
  std::atomic<bool> online_{true};
  std::atomic<bool> serve_temporary_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::deque<Erro>> failures_;
  std::vector<std::string> journal_;
  std::uint64_t counter_ = 0;
};

}  // namespace drive_core
