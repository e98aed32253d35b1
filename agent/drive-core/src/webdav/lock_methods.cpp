/*
 * Turns LOCK and UNLOCK requests into lock table calls and the results into HTTP replies. The
 * table makes each decision; a granted token goes out both in the Lock-Token header and in the XML
 * body, and the client sends it back to unlock.
 */
#include "agent/drive-core/src/webdav/lock_methods.h"

#include <fmt/format.h>

#include "agent/drive-core/src/webdav/response_writer.h"
#include "agent/drive-core/src/webdav/xml_bodies.h"

namespace drive_core {

// Both values are escaped because the target is the client's own text: a bare "&" in it would make
// the XML invalid. The token stands without the angle brackets it has in the header.
std::string lock_discovery_xml(std::string_view token, std::string_view lock_root) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>"
      "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:depth>infinity</D:depth><D:timeout>Second-3600</D:timeout>"
      "<D:locktoken><D:href>{}</D:href></D:locktoken><D:lockroot><D:href>{}</D:href>"
      "</D:lockroot></D:activelock></D:lockdiscovery></D:prop>",
      xml_escape(token), xml_escape(lock_root));
}

boost::asio::awaitable<Result<void>> webdav_lock_reply(Connection& connection,
                                                       std::string_view token,
                                                       std::string_view lock_root) {
  // The timeout is literal text here and in the XML body, so the two must be changed together.
  std::string headers = fmt::format(
      "Content-Type: text/xml; charset=utf-8\r\nLock-Token: <{}>\r\nTimeout: Second-3600", token);
  co_return co_await webdav_write_response(connection, 200, "OK", headers,
                                           lock_discovery_xml(token, lock_root));
}

boost::asio::awaitable<Result<void>> webdav_lock(Connection& connection,
                                                 const DavRequest& request,
                                                 std::string_view target,
                                                 std::string_view path, LockTable& locks) {
  auto token = locks.lock(path, request.head);
  // No token means the path is already locked and the request did not present that lock's token. A
  // refresh takes the same way as a new lock and returns the old token.
  if (!token) co_return co_await webdav_write_response(connection, 423, "Locked", "", "");
  co_return co_await webdav_lock_reply(connection, *token, target);
}

// A missing Lock-Token header gives 400; a path without a lock, or a token that differs, gives 409
// and leaves the table as it was.
boost::asio::awaitable<Result<void>> webdav_unlock(Connection& connection,
                                                   const DavRequest& request,
                                                   std::string_view path, LockTable& locks) {
  auto token = lock_token_value(request.head);
  if (!token) co_return co_await webdav_write_response(connection, 400, "Bad Request", "", "");
  if (locks.unlock(path, *token))
    co_return co_await webdav_write_response(connection, 204, "No Content", "", "");
  co_return co_await webdav_write_response(connection, 409, "Conflict", "", "");
}

}  // namespace drive_core
