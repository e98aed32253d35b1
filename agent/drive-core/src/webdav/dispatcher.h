#pragma once
// The one entry point for a request the connection has read: traces it,
// answers OPTIONS and targets outside the mount, applies the write guards in
// their fixed order (offline 503, locked 423, read-only 403) and routes by
// method. Every reply of a request that gets here is written here or by the
// handlers it calls.
//
// Requests are not authenticated: the barriers are the loopback address and
// the per-mount root prefix.

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/request_reader.h"
#include "agent/drive-core/src/webdav/server_shared.h"

namespace drive_core {

// The four DAV header lines of the OPTIONS reply (184 bytes).
inline constexpr std::string_view kOptionsHeaders =
    "DAV: 1, 2\r\n"
    "MS-Author-Via: DAV\r\n"
    "Allow: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS\r\n"
    "Public: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS";

// Fails with "empty request" for a head without a line, with "MOVE missing
// Destination header", or with the failure to write a reply.
boost::asio::awaitable<Result<void>> webdav_handle(Connection& connection,
                                                   const DavRequest& request,
                                                   const ServerShared& shared);

}  // namespace drive_core
