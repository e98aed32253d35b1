// Write operations: upload, new folder, delete and move. Each sends one
// request and, once the service accepted it, brings the cache in line.
//
// The service's word is final: once it accepted a write, a failure to update
// the cache must not be reported as a failure of the write (the WebDAV
// client would retry something that already happened). Such a failure is
// logged, the cached entry is dropped so that the next listing fetches it
// afresh, and the write succeeds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/drive-core/src/sync/drive_path.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/sync/engine_shared.h"
#include "base/pool_bloqueio.h"
#include "base/texto.h"

namespace drive_core {

namespace fs = std::filesystem;

namespace {

struct MediaType {
  // Lower case and without the dot, because media_type_for compares it with an extension it has
  // already lowered and cut after the dot. An upper-case entry would never match.
  std::string_view extension;
  std::string_view type;
};

// The first type listed for an extension is the one sent.
constexpr std::array kMediaTypes{
    MediaType{"7z", "application/x-7z-compressed"},
    MediaType{"avi", "video/x-msvideo"},
    MediaType{"bmp", "image/bmp"},
    MediaType{"csv", "text/csv"},
    MediaType{"doc", "application/msword"},
    MediaType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MediaType{"eml", "message/rfc822"},
    MediaType{"gif", "image/gif"},
    MediaType{"gz", "application/gzip"},
    MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"json", "application/json"},
    MediaType{"md", "text/markdown"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"msg", "application/vnd.ms-outlook"},
    MediaType{"odp", "application/vnd.oasis.opendocument.presentation"},
    MediaType{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    MediaType{"odt", "application/vnd.oasis.opendocument.text"},
    MediaType{"p7s", "application/pkcs7-signature"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"png", "image/png"},
    MediaType{"ppt", "application/vnd.ms-powerpoint"},
    MediaType{"pptx",
              "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    MediaType{"rar", "application/vnd.rar"},
    MediaType{"rtf", "application/rtf"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"tif", "image/tiff"},
    MediaType{"tiff", "image/tiff"},
    MediaType{"txt", "text/plain"},
    MediaType{"wav", "audio/wav"},
    MediaType{"webp", "image/webp"},
    MediaType{"xls", "application/vnd.ms-excel"},
    MediaType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MediaType{"xml", "application/xml"},
    MediaType{"zip", "application/zip"},
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The local file's last component as text, invalid sequences replaced.
std::optional<std::string> file_name_of(const fs::path& local) {
  // A path that ends in a slash has an empty last component, so it gives no name and upload_file
  // falls back to its default.
  const std::string last = local.filename().string();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return base::decodificar_utf8_com_perdas(last);
}

// For writes whose reply need not carry a node, such as a delete answered with a bare success. A
// transport error is passed on unchanged; the envelope reader judges the reply.
Result<void> service_write(const ApiClient& api, base::Requisicao request) {
  auto reply = api.http().enviar(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_read_value_envelope(*reply);
}

// Like service_write, but success yields the node the service reports, and callers cache it under
// the path found there.
Result<DriveNode> service_node_write(const ApiClient& api, const base::Requisicao& request) {
  auto reply = api.http().enviar(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_read_envelope(*reply);
}

// Callers log here and carry on. The tests match the start of this message, so its wording is tied
// to them.
void warn_cache(std::string_view what, std::string_view path, const Erro& error) {
  sync_log()->warn("cache update after {} of {} failed: {}", what, path, error.mensagem());
}

// Drops whatever the cache holds for `path`, best effort, after the cache
// could not be brought in line with the service.
void invalidate(const CacheStore& store, std::string_view path) {
  // The path may come straight from a service reply, so an empty or invalid one stops here and
  // never reaches delete_subtree.
  if (path.empty() || !validate_node_path(path)) return;
  (void)store.delete_subtree(path);
}

// Records the node the service returned under the path it returned.
void record_node(const CacheStore& store, std::string_view what, const DriveNode& node) {
  // The returned path becomes a cache key, so it is checked like a caller's path. An invalid one
  // is logged and nothing is stored under it.
  if (auto valid = validate_node_path(node.path); !valid) {
    warn_cache(what, node.path, valid.error());
    return;
  }
  if (auto r = store.upsert_node(node.path, drive_node_to_json(node)); !r) {
    warn_cache(what, node.path, r.error());
    invalidate(store, node.path);
  }
}

// After an upload the cached copy of the file must not keep the old content:
// a pinned file gets the uploaded bytes as its copy, any other copy goes.
void refresh_cached_copy(const CacheStore& store, const DriveNode& node, const fs::path& local,
                         const std::string& requested) {
  // The service may have stored the file under another path than the one asked for. The copy at
  // the asked path is dropped first, before the check of node.path below can return, and a failure
  // here is logged without stopping the rest.
  if (requested != node.path && validate_node_path(requested)) {
    if (auto r = store.remove_cached_file(requested); !r) {
      warn_cache("upload", requested, r.error());
    }
  }
  // No warning here, because record_node runs just before with the same node and has already
  // logged an invalid path.
  if (!validate_node_path(node.path)) return;
  auto pinned = store.is_pinned(node.path);
  Result<void> outcome;
  // The lookup has three outcomes: pinned, not pinned and failed. A failed lookup is treated as a
  // cache failure, so it ends in invalidate below instead of leaving a copy of unknown age.
  if (pinned && *pinned) {
    // The copy is stored with the etag of the upload reply, and upload_file calls record_node
    // first, so the store has been given the node before its copy.
    auto committed = store.commit_cached_file(node.path, local, node.etag);
    if (!committed) {
      outcome = std::unexpected(std::move(committed.error()));
    } else if (!*committed) {
      // Something changed the node meanwhile: no copy beats an old one.
      outcome = store.remove_cached_file(node.path);
    }
  } else if (!pinned) {
    outcome = std::unexpected(std::move(pinned.error()));
  } else {
    outcome = store.remove_cached_file(node.path);
  }
  if (!outcome) {
    warn_cache("upload", node.path, outcome.error());
    // Drops the node along with its copy, even the one record_node just stored, so the next read
    // has to ask the service.
    invalidate(store, node.path);
  }
}

std::string join_path(std::string_view folder, std::string_view name) {
  folder = trim_trailing_slash(folder);
  // An empty folder is the root of the Drive. Without this case the result would be "/a.txt"
  // instead of "a.txt", and validate_node_path refuses a leading slash.
  if (folder.empty()) return std::string(name);
  return fmt::format("{}/{}", folder, name);
}

// A name must be a single path component. validate_node_path alone would accept "x/y" as a path,
// so the slash is refused first; the second check then refuses names such as "" and "..".
Result<void> validate_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return base::falha(fmt::format("invalid drive name: {}", name));
  }
  return validate_node_path(name);
}

}  // namespace

// Looks only at what follows the last dot: "x.tar.gz" gives "gz" and so application/gzip. A name
// without a dot, or with its only dot in front like ".hidden", has no extension; "a." gives an
// empty one, which matches no entry.
std::string media_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const auto& entry : kMediaTypes) {
    if (entry.extension == ext) return std::string(entry.type);
  }
  return "application/octet-stream";
}

// Parameters are taken by value because a coroutine can resume after the caller's arguments are
// gone. The path and name checks come before the send, so a call they refuse costs no request.
Task<Result<DriveNode>> DriveEngine::upload_file(std::string folder_path,
                                                 std::optional<std::string> name,
                                                 fs::path local_file,
                                                 std::optional<std::string> replace_path,
                                                 std::optional<std::string> if_match) {
  if (!shared_->online.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto valid = validate_folder_path(folder_path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (replace_path) {
    if (auto valid = validate_node_path(*replace_path); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
  }
  const auto local_name = file_name_of(local_file);
  const std::string upload_name = name ? *name : local_name.value_or("upload.bin");
  if (auto valid = validate_name(upload_name); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }

  auto api = shared_->api;
  auto store = shared_->store;
  auto send = [api, folder_path, upload_name, local_file, local_name, replace_path,
               if_match]() -> Result<DriveNode> {
    // Opened only as a probe and closed at once: a missing or unreadable file then gives the
    // system's own error text, before a request is built.
    const int fd = ::open(local_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::falha(std::error_code(errno, std::system_category()).message());
    ::close(fd);
    auto request = api->request("POST", endpoint_url(api->base_url(), "upload"),
                                api->timeouts().transfer);
    request.partes.push_back(base::ParteMultipart::texto("path", folder_path));
    request.partes.push_back(base::ParteMultipart::texto("name", upload_name));
    base::ParteMultipart file;
    file.nome = "file";
    file.arquivo = local_file;
    file.nome_arquivo = local_name;
    // The type follows the local file's name, not the name in the Drive. A temporary file
    // "upload-3f2a" sent as "Relatório.PDF" goes out as application/octet-stream.
    file.tipo_conteudo = media_type_for(local_name.value_or(""));
    request.partes.push_back(std::move(file));
    if (replace_path) request.partes.push_back(base::ParteMultipart::texto("replace_path", *replace_path));
    if (if_match) request.partes.push_back(base::ParteMultipart::texto("if_match", *if_match));
    return service_node_write(*api, request);
  };
  auto node = co_await base::run_blocking(std::move(send));
  if (!node) co_return node;

  // What the caller meant to write, for comparison with the path in the reply: refresh_cached_copy
  // clears the old copy there when the two differ.
  const std::string requested = replace_path.value_or(join_path(folder_path, upload_name));
  auto update = [store, n = *node, local_file, requested] {
    record_node(*store, "upload", n);
    refresh_cached_copy(*store, n, local_file, requested);
  };
  co_await base::run_blocking(std::move(update));
  co_return node;
}

Task<Result<DriveNode>> DriveEngine::create_folder(std::string parent_path, std::string name) {
  if (!shared_->online.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto valid = validate_folder_path(parent_path); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = validate_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  auto api = shared_->api;
  auto store = shared_->store;
  auto send = [api, parent_path, name] {
    auto request = api->request("POST", endpoint_url(api->base_url(), "folders"),
                                api->timeouts().request);
    request.com_json(nlohmann::json{{"name", name}, {"path", parent_path}});
    return service_node_write(*api, request);
  };
  auto node = co_await base::run_blocking(std::move(send));
  if (!node) co_return node;
  // The node can come back under another path than the one asked for, such as "Docs/Novo (2)" for
  // "Docs/Novo"; the cache then learns only the returned one.
  auto update = [store, n = *node] { record_node(*store, "create folder", n); };
  co_await base::run_blocking(std::move(update));
  co_return node;
}

Task<Result<void>> DriveEngine::delete_path(std::string path) {
  if (!shared_->online.load()) co_return base::falha(kOfflineWriteRefusal);
  if (auto valid = validate_node_path(path); !valid) co_return valid;
  auto api = shared_->api;
  auto store = shared_->store;
  auto send = [api, path] {
    auto request = api->request("DELETE", endpoint_url(api->base_url(), "nodes"),
                                api->timeouts().request);
    request.consulta = {{"path", path}};
    return service_write(*api, std::move(request));
  };
  if (auto done = co_await base::run_blocking(std::move(send)); !done) co_return done;
  auto update = [store, path] {
    // No invalidate after a failure, since it would only repeat the same delete. The old entries
    // then stay until a listing prunes them.
    if (auto r = store->delete_subtree(path); !r) warn_cache("delete", path, r.error());
  };
  co_await base::run_blocking(std::move(update));
  co_return Result<void>();
}

Task<Result<DriveNode>> DriveEngine::move_path(std::string from_path, std::string to_path) {
  if (!shared_->online.load()) co_return base::falha(kOfflineWriteRefusal);
  for (const auto* p : {&from_path, &to_path}) {
    if (auto valid = validate_node_path(*p); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
  }
  auto api = shared_->api;
  auto store = shared_->store;
  auto send = [api, from_path, to_path] {
    auto request = api->request("PATCH", endpoint_url(api->base_url(), "nodes"),
                                api->timeouts().request);
    request.com_json(nlohmann::json{{"from_path", from_path}, {"to_path", to_path}});
    return service_node_write(*api, request);
  };
  auto node = co_await base::run_blocking(std::move(send));
  if (!node) co_return node;
  auto update = [store, from_path, n = *node] {
    // The whole source subtree goes, while record_node below stores just the moved node. After
    // moving "A" to "B", what was "A/f" is unknown to the cache until "B" is listed.
    if (auto r = store->delete_subtree(from_path); !r) warn_cache("move", from_path, r.error());
    // A pinned folder stays pinned at its new place; without this its pin
    // would point at nothing and fail every later cycle.
    if (validate_node_path(n.path)) {
      if (auto r = store->move_pins(from_path, n.path); !r) warn_cache("move", from_path, r.error());
    }
    record_node(*store, "move", n);
  };
  co_await base::run_blocking(std::move(update));
  co_return node;
}

}  // namespace drive_core
