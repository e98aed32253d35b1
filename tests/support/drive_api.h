#pragma once
// The Drive API of the stand-in service: an in-memory tree keyed by Drive
// path behind the routes resolve, tree, changes, files/{id}/content, upload,
// folders and nodes (DELETE, PATCH), every reply in the envelope
// {success, data, message}.
//
// Tests change the tree through the mutation API (put_file, put_folder,
// remove, move); every change, from a test or from a request, is appended to
// the change log that `changes` pages through, so change feeds and conflicts
// are easy to script. Scripted faults per route go through the service's own
// `falhar` with `pattern(endpoint)`.
//
// Thread-safe: handlers run on the service's worker threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/servico_local.h"

namespace lexoria::teste {

struct DriveItem {
  std::string path;
  std::string type = "file";  // "folder" for folders
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> mime_type;
  std::optional<std::string> etag;
  std::optional<std::string> updated_at;
  std::optional<std::string> created_at;
  bool read_only = false;
  std::optional<std::string> content_url;
  // The content: these bytes, or `generated_size` bytes made on demand
  // (byte i is 'a' + i % 26) so large files never sit in memory.
  std::string content;
  std::optional<std::uint64_t> generated_size;
  // Sends the content chunked, without Content-Length.
  bool chunked = false;

  std::string name() const;
  std::uint64_t size() const;
  // The node as the service sends it: all twelve keys.
  nlohmann::ordered_json to_json() const;
};

// One upload as the service received it.
struct DriveUpload {
  std::vector<ParteRecebida> parts;  // in the order sent
  std::string path;
  std::string name;
  std::optional<std::string> replace_path;
  std::optional<std::string> if_match;
};

class DriveApiLocal {
 public:
  static constexpr std::string_view kPrefix = "/api/v1/agent/drive";

  // Registers the routes on `service` under `prefix`. The routes hold the
  // returned object alive.
  static std::shared_ptr<DriveApiLocal> install(ServicoLocal& service,
                                                std::string prefix = std::string(kPrefix));

  // The Drive API base URL ("http://127.0.0.1:PORT/api/v1/agent/drive").
  std::string base_url() const;
  // A route's pattern, for the service's scripted faults ("tree",
  // "files/{id}/content", ...).
  std::string pattern(std::string_view endpoint) const;

  // --- mutation API: each call is one entry of the change log ---
  void put_folder(std::string path);
  // A file with content; a fresh entity id and etag are given unless set.
  void put_file(std::string path, std::string content);
  void put(DriveItem item);
  // Removes the item and everything below it; false when it does not exist.
  bool remove(std::string_view path);
  // Moves the item and everything below it; false when it does not exist.
  bool move(std::string_view from, std::string_view to);

  std::optional<DriveItem> item(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::vector<DriveUpload> uploads() const;
  // The cursor a client fully caught up with the change log would hold.
  std::string current_cursor() const;

  // Every route answers 401 while revoked.
  void revoke(bool revoked = true);

 private:
  explicit DriveApiLocal(ServicoLocal& service, std::string prefix);
  void register_routes();
  // Locked helpers.
  void log_change(const std::string& path);
  void assign_ids(DriveItem& item);
  RespostaLocal handle(const std::string& route, const PedidoRecebido& request);
  RespostaLocal resolve(const PedidoRecebido& request);
  RespostaLocal tree(const PedidoRecebido& request);
  RespostaLocal changes(const PedidoRecebido& request);
  RespostaLocal content(const PedidoRecebido& request);
  RespostaLocal upload(const PedidoRecebido& request);
  RespostaLocal folders(const PedidoRecebido& request);
  RespostaLocal delete_node(const PedidoRecebido& request);
  RespostaLocal move_node(const PedidoRecebido& request);

  ServicoLocal& service_;
  const std::string prefix_;

  mutable std::mutex mutex_;  // guards every field below
  std::map<std::string, DriveItem> items_;
  std::vector<std::pair<std::uint64_t, std::string>> change_log_;  // (sequence, path)
  std::uint64_t sequence_ = 0;
  std::uint64_t next_id_ = 1;
  std::vector<DriveUpload> uploads_;
  bool revoked_ = false;
};

// Envelope helpers, for tests that script their own replies.
nlohmann::ordered_json drive_ok(nlohmann::ordered_json data);
nlohmann::ordered_json drive_fail(std::string message);

}  // namespace lexoria::teste
