/*
 * Carries out WebDAV methods by calling the shared drive engine and turning each outcome into an
 * HTTP reply. The handlers are coroutines that answer refusals first and make the changing engine
 * call last, so a refused request leaves the drive as it was. An engine failure in a changing call
 * is logged and sent to the client as a 409 or 412 with its message, while a MOVE without a
 * Destination is returned as an error with no reply written here. PROPPATCH answers from the
 * request alone and never asks the engine.
 */
#include "agent/drive-core/src/webdav/methods.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "agent/drive-core/src/webdav/file_sender.h"
#include "agent/drive-core/src/webdav/headers.h"
#include "agent/drive-core/src/webdav/junk_files.h"
#include "agent/drive-core/src/webdav/lock_table.h"
#include "agent/drive-core/src/webdav/request_path.h"
#include "agent/drive-core/src/webdav/response_writer.h"
#include "base/texto.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"

namespace drive_core {
namespace {

auto log() { return base::logger("drive_core::webdav::server"); }

// `reason` is a view held while the write is suspended; the callers pass string literals, which
// outlive it.
HandlerTask empty_reply(Connection& connection, std::uint16_t status, std::string_view reason) {
  co_return co_await webdav_write_response(connection, status, reason, "", "");
}

}  // namespace

HandlerTask webdav_get(Connection& connection, const DavRequest& request,
                       const ServerShared& shared, std::string_view path) {
  // The root has no file to open, so it gets an empty 200 before the engine is asked.
  if (path.empty()) co_return co_await empty_reply(connection, 200, "OK");
  auto file = co_await shared.engine->open_for_read(std::string(path));
  // Whatever the cause, a failed open becomes 404: a folder, a missing path or a failed download
  // look alike to the client, and only the debug log tells them apart.
  if (!file) {
    log()->debug("GET {}: {}", path, file.error().mensagem());
    co_return co_await empty_reply(connection, 404, "Not Found");
  }
  std::optional<std::string> etag;
  // The tag is an extra: when stat fails, `etag` stays empty and the file is still served, without
  // an ETag header.
  if (auto node = co_await shared.engine->stat(std::string(path))) etag = node->etag;
  // The LocalFile lives until the reply is over, whatever its outcome; a
  // temporary download goes with it.
  co_return co_await webdav_send_file(connection, file->path(), etag,
                                      header_value(request.head, "Range"));
}

// Answers from metadata alone, so asking for the size of a large file never opens or downloads it.
HandlerTask webdav_head(Connection& connection, const DavRequest&,
                        const ServerShared& shared, std::string_view path) {
  if (path.empty()) co_return co_await empty_reply(connection, 200, "OK");
  auto node = co_await shared.engine->stat(std::string(path));
  if (!node) co_return co_await empty_reply(connection, 404, "Not Found");
  std::string headers = fmt::format("Content-Length: {}", node_size(*node));
  // The headers are joined by CRLF with none at the end, so each further one brings its separator
  // in front.
  if (auto etag = etag_header(node->etag)) headers += "\r\n" + *etag;
  co_return co_await webdav_write_response(connection, 200, "OK", headers, "");
}

HandlerTask webdav_put(Connection& connection, const DavRequest& request,
                       const ServerShared& shared, std::string_view path) {
  // Empty when stat gave no node. This one value decides the read-only refusal, the If-Match
  // outcome, whether the upload replaces an item, and 204 or 201 at the end.
  std::optional<DriveNode> existing;
  if (auto node = co_await shared.engine->stat(std::string(path))) existing = std::move(*node);
  if (existing && existing->read_only) co_return co_await webdav_forbidden_read_only(connection);

  // "*" asks only that the item exists; any other value must equal the current tag. With the tag
  // abc, the header "abc" is met, with or without quotes, and "stale" gives 412. A missing item,
  // or one without a tag, fails any named tag.
  if (auto wanted = if_match_value(request.head)) {
    bool met = *wanted == "*" ? existing.has_value()
                              : existing && existing->etag && *existing->etag == *wanted;
    if (!met) co_return co_await empty_reply(connection, 412, "Precondition Failed");
  }

  const std::filesystem::path* upload = request.upload_path();
  // Null means the request has no spooled body. An empty body still has a spool file, so zero
  // bytes can be stored.
  if (!upload) co_return co_await empty_reply(connection, 400, "Bad Request");

  std::optional<std::string> replace;
  std::optional<std::string> etag;
  // The tag read by stat goes along even when the client sent no If-Match, so the engine can
  // refuse an upload if the item changed in between.
  if (existing) {
    replace = std::string(path);
    etag = existing->etag;
  }
  auto stored = co_await shared.engine->upload_file(parent_path(path), leaf_name(path), *upload,
                                                    replace, etag);
  if (!stored) {
    const Erro& error = stored.error();
    log()->error("upload failed for {}: {}", path, error.mensagem());
    // That late change is answered like a failed If-Match, with 412; other upload failures are
    // 409.
    if (error.e(TipoErro::etag_mismatch))
      co_return co_await webdav_text_reply(connection, 412, "Precondition Failed",
                                           error.mensagem());
    co_return co_await webdav_text_reply(connection, 409, "Conflict", error.mensagem());
  }
  std::string headers = etag_header(stored->etag).value_or("");
  if (existing)
    co_return co_await webdav_write_response(connection, 204, "No Content", headers, "");
  co_return co_await webdav_write_response(connection, 201, "Created", headers, "");
}

HandlerTask webdav_delete(Connection& connection, const DavRequest&,
                          const ServerShared& shared, std::string_view path) {
  // Deleting a path that is not there is an engine failure too, so it ends as 409 and not 404.
  auto done = co_await shared.engine->delete_path(std::string(path));
  if (!done) {
    log()->error("delete failed for {}: {}", path, done.error().mensagem());
    co_return co_await webdav_text_reply(connection, 409, "Conflict", done.error().mensagem());
  }
  co_return co_await empty_reply(connection, 204, "No Content");
}

HandlerTask webdav_mkcol(Connection& connection, const DavRequest&,
                         const ServerShared& shared, std::string_view path) {
  // The folder is created without looking first, so the extra lookup is paid only when creation
  // fails.
  auto made = co_await shared.engine->create_folder(parent_path(path), leaf_name(path));
  if (!made) {
    // Clients that make sure of a parent before each upload (rclone) ask for
    // folders that are there. WebDAV answers that with 405, which they take
    // as "already there"; a 409 tells them a parent is missing.
    auto found = co_await shared.engine->lookup(std::string(path));
    // Three conditions in turn: the lookup worked, it found an item, and the item is a folder. A
    // file of that name falls through to 409.
    if (found && *found && (*found)->is_folder())
      co_return co_await empty_reply(connection, 405, "Method Not Allowed");
    log()->error("mkdir failed for {}: {}", path, made.error().mensagem());
    co_return co_await webdav_text_reply(connection, 409, "Conflict", made.error().mensagem());
  }
  co_return co_await empty_reply(connection, 201, "Created");
}

// The checks that need only the request and the lock table come first, then those that ask the
// engine, then the move itself.
HandlerTask webdav_move(Connection& connection, const DavRequest& request,
                        const ServerShared& shared, std::string_view path) {
  auto header = header_value(request.head, "Destination");
  if (!header) co_return base::falha("MOVE missing Destination header");
  auto mapped = destination_path(header, shared.root_prefix);
  // No mapping means the destination lies outside this mount, for instance under another root
  // prefix.
  if (!mapped) co_return co_await empty_reply(connection, 403, "Forbidden");
  // The root prefix with or without its final "/" becomes the empty path here, and the root cannot
  // be a target.
  std::string destination(without_trailing_slash(*mapped));
  if (destination.empty()) co_return co_await empty_reply(connection, 400, "Bad Request");
  // A local-only name has no place on the drive, so a drive item may not be moved to one.
  if (is_junk_name(leaf_name(destination)))
    co_return co_await empty_reply(connection, 403, "Forbidden");
  // A locked destination would be replaced behind its holder's back.
  if (!shared.locks->permits(destination, request.head))
    co_return co_await empty_reply(connection, 423, "Locked");
  // This looks at the source, which a move would take away from its old path.
  if (co_await shared.engine->is_read_only(std::string(path)))
    co_return co_await webdav_forbidden_read_only(connection);
  if (overwrite_forbidden(request.head)) {
    // Any node at the destination is enough to refuse when the client forbids overwriting.
    if (co_await shared.engine->stat(destination))
      co_return co_await empty_reply(connection, 412, "Precondition Failed");
  }
  auto moved = co_await shared.engine->move_path(std::string(path), destination);
  if (!moved) {
    log()->error("move failed from {} to {}: {}", path, destination, moved.error().mensagem());
    co_return co_await webdav_text_reply(connection, 409, "Conflict", moved.error().mensagem());
  }
  // The reply is 201 also when the move replaced an existing destination.
  co_return co_await empty_reply(connection, 201, "Created");
}

HandlerTask webdav_proppatch(Connection& connection, const DavRequest& request,
                             const ServerShared& shared, std::string_view path) {
  // Property names from the body are echoed in a reply declared as UTF-8, so the raw bytes are
  // decoded before the scan.
  std::string body = base::decodificar_utf8_com_perdas(request.memory_body());
  co_return co_await webdav_write_response(connection, 207, "Multi-Status", kXmlContentType,
                                           proppatch_reply(path, body, shared.root_prefix));
}

}  // namespace drive_core
