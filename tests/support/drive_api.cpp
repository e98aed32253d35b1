/*
 * Emulates a remote drive in memory: a flat map from slash-separated path to item, with no leading
 * slash and the empty string as root. Requests enter through handle, which checks the revoke
 * switch and passes them to one handler per route; tests change the same map through the public
 * methods. Changes to the map also append to a numbered log, which the changes route replays from
 * a cursor. One non-recursive mutex guards it all, so code that calls put, remove, move or item
 * must not hold it.
 */
#include "tests/support/drive_api.h"

#include <algorithm>

#include <fmt/format.h>

namespace lexoria::teste {

namespace {

constexpr std::string_view kTimestamp = "2024-01-01T00:00:00Z";

// The slash check keeps siblings apart: "a/bc" starts with "a/b" but is not inside it. An empty
// root does not match the whole drive, as paths have no leading slash.
bool in_subtree(std::string_view root, std::string_view path) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// A top-level path such as "a" has the parent "", the root; "a/b/c" gives "a/b".
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

RespostaLocal envelope(nlohmann::ordered_json body, int status) {
  RespostaLocal r;
  r.status = status;
  r.corpo = body.dump();
  return r;
}

RespostaLocal not_found(std::string_view what) {
  return envelope(drive_fail(fmt::format("not found: {}", what)), 404);
}

// Missing, empty, non-numeric or too large values give the fallback instead of an error, so a bad
// page number never fails a request.
std::uint64_t number_or(const PedidoRecebido& request, const std::string& key,
                        std::uint64_t fallback) {
  auto value = request.valor_consulta(key);
  if (!value || value->empty()) return fallback;
  try {
    return std::stoull(*value);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// All three keys are present in success and failure alike; the unused ones are null.
nlohmann::ordered_json drive_ok(nlohmann::ordered_json data) {
  return {{"success", true}, {"data", std::move(data)}, {"message", nullptr}};
}

nlohmann::ordered_json drive_fail(std::string message) {
  return {{"success", false}, {"data", nullptr}, {"message", std::move(message)}};
}

std::string DriveItem::name() const {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A generated size wins over the stored content, so a test can offer a huge file without holding
// its bytes.
std::uint64_t DriveItem::size() const { return generated_size.value_or(content.size()); }

// Unset fields are written as null, not left out, and a folder's size is null rather than 0.
nlohmann::ordered_json DriveItem::to_json() const {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json size_value = nullptr;
  if (type != "folder") size_value = size();
  return {{"name", name()},         {"path", path},
          {"type", type},           {"entity_type", opt(entity_type)},
          {"entity_id", opt(entity_id)}, {"mime_type", opt(mime_type)},
          {"size", size_value},     {"etag", opt(etag)},
          {"updated_at", opt(updated_at)}, {"created_at", opt(created_at)},
          {"read_only", read_only}, {"content_url", opt(content_url)}};
}

DriveApiLocal::DriveApiLocal(ServicoLocal& service, std::string prefix)
    : service_(service), prefix_(std::move(prefix)) {}

std::shared_ptr<DriveApiLocal> DriveApiLocal::install(ServicoLocal& service, std::string prefix) {
  std::shared_ptr<DriveApiLocal> api(new DriveApiLocal(service, std::move(prefix)));
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "resolve"},  {"GET", "tree"},     {"GET", "changes"},
      {"GET", "files/{id}/content"}, {"POST", "upload"}, {"POST", "folders"},
      {"DELETE", "nodes"}, {"PATCH", "nodes"},
  };
  for (auto [method, endpoint] : routes) {
    // This string is the key handle compares, so a new route needs the same text in both places.
    const std::string route = fmt::format("{} {}", method, endpoint);
    service.rota(method, api->pattern(endpoint),
                 [api, route](const PedidoRecebido& request) { return api->handle(route, request); });
  }
  return api;
}

std::string DriveApiLocal::base_url() const { return service_.url(prefix_); }

std::string DriveApiLocal::pattern(std::string_view endpoint) const {
  return fmt::format("{}/{}", prefix_, endpoint);
}

// Needs mutex_ held. Numbers start at 1, so cursor "c0" stands before the first change.
void DriveApiLocal::log_change(const std::string& path) {
  change_log_.emplace_back(++sequence_, path);
}

// Needs mutex_ held. Fills only what is unset, so a test can fix its own id or etag. Each call
// uses up one number, which the id and etag share: a new file may get "id4" and "etag-4". Folders
// get no entity_id.
void DriveApiLocal::assign_ids(DriveItem& item) {
  const auto n = next_id_++;
  if (item.type != "folder" && !item.entity_id) item.entity_id = fmt::format("id{}", n);
  if (!item.etag) item.etag = fmt::format("etag-{}", n);
  if (!item.updated_at) item.updated_at = std::string(kTimestamp);
  if (!item.created_at) item.created_at = std::string(kTimestamp);
}

void DriveApiLocal::put_folder(std::string path) {
  DriveItem item;
  item.path = std::move(path);
  item.type = "folder";
  put(std::move(item));
}

void DriveApiLocal::put_file(std::string path, std::string content) {
  DriveItem item;
  item.path = std::move(path);
  item.content = std::move(content);
  item.mime_type = "application/octet-stream";
  put(std::move(item));
}

void DriveApiLocal::put(DriveItem item) {
  std::lock_guard lock(mutex_);
  assign_ids(item);
  // Copied first because the item, path included, is moved into the map on the next line.
  const std::string path = item.path;
  items_[path] = std::move(item);
  log_change(path);
}

// Scans the whole map because a subtree is not contiguous in key order: "a-b" sorts between "a"
// and "a/b".
bool DriveApiLocal::remove(std::string_view path) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (in_subtree(path, it->first)) {
      it = items_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  // Logs only the root of the removed subtree, once. The changes route finds no item there, so
  // only its cursor moves.
  if (found) log_change(std::string(path));
  return found;
}

bool DriveApiLocal::move(std::string_view from, std::string_view to) {
  std::lock_guard lock(mutex_);
  if (!items_.contains(std::string(from))) return false;
  // Moved items are collected first and inserted after the scan; inserting during it could let the
  // loop meet an item again under its new path.
  std::vector<DriveItem> moved;
  for (auto it = items_.begin(); it != items_.end();) {
    if (in_subtree(from, it->first)) {
      DriveItem item = std::move(it->second);
      // Keeps the tail after the old root: moving "a" to "x/b" turns "a/f.txt" into "x/b" plus
      // "/f.txt". Ids and etags stay as they were.
      item.path = std::string(to) + item.path.substr(from.size());
      moved.push_back(std::move(item));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& item : moved) {
    const std::string path = item.path;
    // An item already at the target path is replaced. Every moved item is logged under its new
    // path, and nothing is logged for the old one.
    items_[path] = std::move(item);
    log_change(path);
  }
  return true;
}

std::optional<DriveItem> DriveApiLocal::item(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(std::string(path));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DriveApiLocal::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, item] : items_) out.push_back(path);
  return out;
}

std::vector<DriveUpload> DriveApiLocal::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// Passing this to the changes route returns only what is logged after this call.
std::string DriveApiLocal::current_cursor() const {
  std::lock_guard lock(mutex_);
  return fmt::format("c{}", sequence_);
}

void DriveApiLocal::revoke(bool revoked) {
  std::lock_guard lock(mutex_);
  revoked_ = revoked;
}

RespostaLocal DriveApiLocal::handle(const std::string& route, const PedidoRecebido& request) {
  {
    // The lock ends with this block because the handlers lock for themselves; holding it on would
    // deadlock.
    std::lock_guard lock(mutex_);
    if (revoked_) return envelope(drive_fail("device revoked"), 401);
  }
  if (route == "GET resolve") return resolve(request);
  if (route == "GET tree") return tree(request);
  if (route == "GET changes") return changes(request);
  if (route == "GET files/{id}/content") return content(request);
  if (route == "POST upload") return upload(request);
  if (route == "POST folders") return folders(request);
  if (route == "DELETE nodes") return delete_node(request);
  return move_node(request);
}

RespostaLocal DriveApiLocal::resolve(const PedidoRecebido& request) {
  const std::string path = request.valor_consulta("path").value_or("");
  std::lock_guard lock(mutex_);
  auto it = items_.find(path);
  if (it == items_.end()) return not_found(path);
  return envelope(drive_ok(it->second.to_json()), 200);
}

RespostaLocal DriveApiLocal::tree(const PedidoRecebido& request) {
  const std::string folder = request.valor_consulta("path").value_or("");
  // At least 1, so page - 1 below cannot wrap around on "page=0".
  const std::uint64_t page = std::max<std::uint64_t>(1, number_or(request, "page", 1));
  const std::uint64_t per_page = std::max<std::uint64_t>(1, number_or(request, "per_page", 500));
  std::lock_guard lock(mutex_);
  if (!folder.empty()) {
    auto it = items_.find(folder);
    if (it == items_.end() || it->second.type != "folder") return not_found(folder);
  }
  // The pointers stay valid because the lock is held until the reply is built.
  std::vector<const DriveItem*> children;
  for (const auto& [path, item] : items_) {
    // The first test matters at the root: an item stored under "" is its own parent and would
    // otherwise list itself.
    if (path != folder && parent_of(path) == folder) children.push_back(&item);
  }
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  // With 501 children and 500 per page, page 2 starts at index 500, returns one node, and has_more
  // is false as 1000 is not below 501. A page past the end is an empty list, not an error.
  const std::uint64_t first = (page - 1) * per_page;
  for (std::uint64_t i = first; i < children.size() && i < first + per_page; ++i) {
    nodes.push_back(children[i]->to_json());
  }
  const bool has_more = first + per_page < children.size();
  return envelope(drive_ok({{"path", folder},
                            {"nodes", std::move(nodes)},
                            {"page", page},
                            {"per_page", per_page},
                            {"total", children.size()},
                            {"has_more", has_more}}),
                  200);
}

RespostaLocal DriveApiLocal::changes(const PedidoRecebido& request) {
  const std::uint64_t limit = std::max<std::uint64_t>(1, number_or(request, "limit", 500));
  std::uint64_t after = 0;
  const auto cursor = request.valor_consulta("cursor");
  // A missing cursor, or one without the "c", reads from the beginning; a "c" not followed by a
  // number is a 400.
  if (cursor && cursor->starts_with("c")) {
    try {
      after = std::stoull(cursor->substr(1));
    } catch (...) {
      return envelope(drive_fail("invalid cursor"), 400);
    }
  }
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  // Starts at the caller's position, so a reply with nothing new returns the same cursor.
  std::uint64_t last = after;
  std::uint64_t taken = 0;
  bool has_more = false;
  for (const auto& [seq, path] : change_log_) {
    if (seq <= after) continue;
    // has_more is set only on meeting an entry beyond the limit. With entries 1 to 3, cursor "c0"
    // and limit 2, entries 1 and 2 are taken, the third sets has_more, and the cursor is "c2".
    // Entries of removed items count too, so a page can have fewer nodes than the limit, even
    // none. A path logged twice appears twice, both times in its current state.
    if (taken == limit) {
      has_more = true;
      break;
    }
    ++taken;
    last = seq;
    // A removed item leaves no node behind: the feed only reports what exists.
    if (auto it = items_.find(path); it != items_.end()) nodes.push_back(it->second.to_json());
  }
  return envelope(drive_ok({{"nodes", std::move(nodes)},
                            {"cursor", fmt::format("c{}", last)},
                            {"has_more", has_more}}),
                  200);
}

RespostaLocal DriveApiLocal::content(const PedidoRecebido& request) {
  const std::string id = request.parametro("id").value_or("");
  std::lock_guard lock(mutex_);
  for (const auto& [path, item] : items_) {
    if (item.entity_id != id || item.type == "folder") continue;
    const std::string type = item.mime_type.value_or("application/octet-stream");
    if (!item.generated_size && !item.chunked) return RespostaLocal::texto(item.content, 200, type);
    const std::uint64_t size = item.size();
    // Captures copies, not the item, so it can run without the lock and after the item has been
    // replaced or removed.
    auto bytes = [generated = item.generated_size.has_value(), stored = item.content, size](
                     std::uint64_t offset, std::size_t max) {
      if (offset >= size) return std::string();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size - offset));
      if (!generated) return stored.substr(offset, n);
      std::string piece(n, '\0');
      // The letter depends on the absolute offset, so a partial read matches the same stretch of a
      // full one: offset 0 and offset 26 both give 'a'.
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (offset + i) % 26);
      return piece;
    };
    auto reply = RespostaLocal::gerada(size, bytes, type);
    reply.em_partes = item.chunked;
    return reply;
  }
  return not_found(id);
}

RespostaLocal DriveApiLocal::upload(const PedidoRecebido& request) {
  DriveUpload record;
  record.parts = request.partes;
  auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto* part = request.parte(name)) return part->bytes;
    return std::nullopt;
  };
  record.path = text_of("path").value_or("");
  record.name = text_of("name").value_or("");
  record.replace_path = text_of("replace_path");
  record.if_match = text_of("if_match");
  const auto* file = request.parte("file");

  std::lock_guard lock(mutex_);
  // Recorded before any check, so uploads() also shows the refused ones.
  uploads_.push_back(record);
  if (file == nullptr || record.name.empty()) {
    return envelope(drive_fail("upload without file or name"), 400);
  }
  // replace_path overrides the folder and name, though a name is still required above.
  const std::string target = record.replace_path.value_or(join(record.path, record.name));
  if (record.if_match) {
    auto it = items_.find(target);
    // A condition on a path that does not exist fails like a stale etag; without if_match the
    // upload overwrites whatever is there.
    if (it == items_.end() || it->second.etag != *record.if_match) {
      return envelope(drive_fail("etag mismatch"), 422);
    }
  }
  DriveItem item;
  item.path = target;
  item.content = file->bytes;
  item.mime_type = file->tipo_conteudo.empty() ? std::optional<std::string>()
                                               : std::optional<std::string>(file->tipo_conteudo);
  // Keeps the replaced file's id, so content requests by id reach the new bytes. This must come
  // before assign_ids, which would otherwise give it a new one.
  if (auto it = items_.find(target); it != items_.end()) item.entity_id = it->second.entity_id;
  assign_ids(item);
  // Replaces the tag assign_ids just set, drawing a second number: with next_id_ at 7, a new file
  // ends up with "id7" and "etag-8".
  item.etag = fmt::format("etag-{}", next_id_++);  // new content, new tag
  // Built before the item is moved into the map.
  auto json = item.to_json();
  items_[target] = std::move(item);
  log_change(target);
  return envelope(drive_ok(std::move(json)), 200);
}

RespostaLocal DriveApiLocal::folders(const PedidoRecebido& request) {
  const auto body = request.json();
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return envelope(drive_fail("folder without name"), 400);
  }
  const std::string parent = body.value("path", "");
  const std::string path = join(parent, body["name"].get<std::string>());
  std::lock_guard lock(mutex_);
  // An empty parent is the root, which has no item of its own and so is not looked up.
  if (!parent.empty() && !items_.contains(parent)) return not_found(parent);
  if (items_.contains(path)) return envelope(drive_fail("already exists"), 409);
  DriveItem item;
  item.path = path;
  item.type = "folder";
  assign_ids(item);
  auto json = item.to_json();
  items_[path] = std::move(item);
  log_change(path);
  return envelope(drive_ok(std::move(json)), 200);
}

RespostaLocal DriveApiLocal::delete_node(const PedidoRecebido& request) {
  const std::string path = request.valor_consulta("path").value_or("");
  // An empty path is refused before anything is removed; a path that matches nothing is also a
  // 404.
  if (path.empty() || !remove(path)) return not_found(path);
  return envelope(drive_ok(nullptr), 200);
}

RespostaLocal DriveApiLocal::move_node(const PedidoRecebido& request) {
  const auto body = request.json();
  if (!body.is_object() || !body.contains("from_path") || !body.contains("to_path") ||
      !body["from_path"].is_string() || !body["to_path"].is_string()) {
    return envelope(drive_fail("move without paths"), 400);
  }
  const std::string from = body["from_path"].get<std::string>();
  const std::string to = body["to_path"].get<std::string>();
  if (!move(from, to)) return not_found(from);
  auto moved = item(to);
  // Answers with the item under its new path; for a folder, the contents move too but are not
  // listed.
  return envelope(drive_ok(moved->to_json()), 200);
}

}  // namespace lexoria::teste
