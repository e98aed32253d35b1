#pragma once
// The handlers of GET, HEAD, PUT, DELETE, MKCOL, MOVE and PROPPATCH on Drive
// paths that are not local-only names. The dispatcher has already applied the
// write guards its routing names; each handler writes exactly one reply, or
// fails with a general error that the connection answers with 500.
//
// `path` is the drive path without its trailing "/".

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/request_reader.h"
#include "agent/drive-core/src/webdav/server_shared.h"

namespace drive_core {

using HandlerTask = boost::asio::awaitable<Result<void>>;

HandlerTask webdav_get(Connection& connection, const DavRequest& request,
                       const ServerShared& shared, std::string_view path);
HandlerTask webdav_head(Connection& connection, const DavRequest& request,
                        const ServerShared& shared, std::string_view path);
HandlerTask webdav_put(Connection& connection, const DavRequest& request,
                       const ServerShared& shared, std::string_view path);
HandlerTask webdav_delete(Connection& connection, const DavRequest& request,
                          const ServerShared& shared, std::string_view path);
HandlerTask webdav_mkcol(Connection& connection, const DavRequest& request,
                         const ServerShared& shared, std::string_view path);
HandlerTask webdav_move(Connection& connection, const DavRequest& request,
                        const ServerShared& shared, std::string_view path);
HandlerTask webdav_proppatch(Connection& connection, const DavRequest& request,
                             const ServerShared& shared, std::string_view path);

}  // namespace drive_core
