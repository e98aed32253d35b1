/*
 * Turns one parsed request into a reply by running a fixed chain of early exits: OPTIONS, targets
 * outside the mount, junk names kept locally, then one branch per method. Each exit ends the
 * coroutine, so the order of the tests decides which answer wins. PROPFIND is answered here by
 * merging the engine's listing with local-only entries; the other methods go to handlers. The lock
 * table in the shared context is purged before a handler or the lock guard consults it.
 */
#include "agent/drive-core/src/webdav/dispatcher.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/junk_files.h"
#include "agent/drive-core/src/webdav/lock_methods.h"
#include "agent/drive-core/src/webdav/methods.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "base/texto.h"
#include "agent/drive-core/src/webdav/trace.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"

namespace drive_core {
namespace {

using Reply = boost::asio::awaitable<Result<void>>;

auto log() { return base::logger("drive_core::webdav::server"); }

// A path as a log shows it: between double quotes, with escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", int(c));
        else out += c;
    }
  }
  return out + "\"";
}

Reply empty_reply(Connection& connection, std::uint16_t status, std::string_view reason) {
  co_return co_await webdav_write_response(connection, status, reason, "", "");
}

Reply unavailable(Connection& connection) {
  co_return co_await webdav_text_reply(connection, 503, "Service Unavailable",
                                       "Drive contents are temporarily unavailable.");
}

// A missing Depth counts as "1", and anything but "0", "infinity" included, lists a single level.
// The root (empty path) skips the lookup and is taken to be a folder.
Reply propfind(Connection& connection, const DavRequest& request, const ServerShared& shared,
              std::string_view path) {
  std::string depth = header_value(request.head, "Depth").value_or("1");
  bool depth_zero = base::aparar(depth) == "0";
  std::string body;
  if (!path.empty()) {
    auto found = co_await shared.engine->lookup(std::string(path));
    if (!found) {
      // A failed lookup gives 503, while a lookup that finds nothing gives 404, so a client can
      // tell an outage from a missing item. The cause goes only to the log.
      log()->warn("PROPFIND stat failed for {}: {}", quoted(path), found.error().mensagem());
      co_return co_await unavailable(connection);
    }
    if (!found->has_value()) co_return co_await empty_reply(connection, 404, "Not Found");
    const DriveNode& node = **found;
    // A file is answered with its own entry whatever the Depth, and no listing is asked for.
    if (!node.is_folder()) {
      body = std::string(kMultistatusOpen);
      body += propfind_entry(path, false, node_size(node),
                             node.etag, node.updated_at, node.created_at, shared.root_prefix);
      body += kMultistatusClose;
      co_return co_await webdav_write_response(connection, 207, "Multi-Status", kXmlContentType,
                                               body);
    }
  }
  std::vector<DriveNode> children;
  if (!depth_zero) {
    auto listed = co_await shared.engine->list_folder(std::string(path));
    if (!listed) {
      log()->warn("PROPFIND failed for {}: {}", quoted(path), listed.error().mensagem());
      co_return co_await unavailable(connection);
    }
    children = std::move(*listed);
    // Junk entries come from the local-only folder below; keeping the engine's as well could list
    // one name twice.
    std::erase_if(children, [](const DriveNode& child) { return is_junk_name(child.name); });
  }
  body = multistatus(path, children, shared.root_prefix);
  if (!depth_zero) {
    std::string junk;
    auto root = local_only_root(shared.engine->cache_folder());
    for (const auto& entry : list_junk_dir(root, path)) {
      // Entry "x" under "Docs" becomes "Docs/x"; at the root it stays "x", with no leading slash.
      std::string child = path.empty() ? entry.name : fmt::format("{}/{}", path, entry.name);
      junk += propfind_entry(child, false, entry.size, std::nullopt, entry.modified,
                             std::nullopt, shared.root_prefix);
    }
    // The extra entries must sit inside the multistatus element, so they go in just before its
    // last closing tag.
    auto close = body.rfind(kMultistatusClose);
    body.insert(close == std::string::npos ? body.size() : close, junk);
  }
  co_return co_await webdav_write_response(connection, 207, "Multi-Status", kXmlContentType,
                                           body);
}

}  // namespace

// The arguments are references held across suspensions, so the caller must keep all three alive
// until the coroutine finishes.
Reply webdav_handle(Connection& connection, const DavRequest& request,
                   const ServerShared& shared) {
  std::string_view head = request.head;
  if (head.empty()) co_return base::falha("empty request");
  const RequestLine request_line = split_request_line(head);
  std::string method(request_line.method);
  std::string target(request_line.target);

  webdav_trace_request(head);

  if (method == "OPTIONS")
    co_return co_await webdav_write_response(connection, 200, "OK", kOptionsHeaders, "");

  auto mapped = request_path(target, shared.root_prefix);
  if (!mapped) {
    // A client may probe the folders above the mount on its way down; only PROPFIND gets an answer
    // there.
    if (method == "PROPFIND" && prefix_ancestor(target, shared.root_prefix))
      co_return co_await webdav_write_response(connection, 207, "Multi-Status", kXmlContentType,
                                               ancestor_multistatus(target));
    co_return co_await empty_reply(connection, 404, "Not Found");
  }
  // "Docs/" and "Docs" name one item: handlers, guards and lock keys all use
  // the form without the trailing "/".
  std::string path(without_trailing_slash(*mapped));

  purge_expired_locks(*shared.locks);

  // Decided before the online and lock guards, so these names are handed over even when the engine
  // is offline. Only the last path component counts.
  if (is_junk_name(leaf_name(path)) && method != "LOCK" && method != "UNLOCK")
    co_return co_await webdav_handle_local_only(connection, *shared.engine, request,
                                                *shared.locks, method, path,
                                                shared.root_prefix);

  DriveOps& engine = *shared.engine;
  if (method == "GET") co_return co_await webdav_get(connection, request, shared, path);
  if (method == "HEAD") co_return co_await webdav_head(connection, request, shared, path);
  if (method == "PROPFIND") co_return co_await propfind(connection, request, shared, path);
  if (method == "PROPPATCH")
    co_return co_await webdav_proppatch(connection, request, shared, path);
  if (method == "LOCK")
    co_return co_await webdav_lock(connection, request, target, path, *shared.locks);
  if (method == "UNLOCK")
    co_return co_await webdav_unlock(connection, request, path, *shared.locks);

  if (method == "PUT" || method == "DELETE" || method == "MKCOL" || method == "MOVE") {
    if (!engine.is_online()) co_return co_await webdav_offline_read_only(connection);
    if (!lock_permits(path, head, *shared.locks))
      co_return co_await empty_reply(connection, 423, "Locked");
    if (method == "PUT") co_return co_await webdav_put(connection, request, shared, path);
    if (method == "MKCOL") co_return co_await webdav_mkcol(connection, request, shared, path);
    if (method == "MOVE") co_return co_await webdav_move(connection, request, shared, path);
    // Only DELETE gets this far, as the other three have returned. A method added to the outer
    // condition without its own branch would delete the item.
    if (co_await engine.is_read_only(path))
      co_return co_await webdav_forbidden_read_only(connection);
    co_return co_await webdav_delete(connection, request, shared, path);
  }
  // Reached only for paths inside the mount; an unknown method elsewhere has already received 404.
  co_return co_await empty_reply(connection, 405, "Method Not Allowed");
}

}  // namespace drive_core
