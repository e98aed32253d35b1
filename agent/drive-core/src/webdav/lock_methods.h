#pragma once
// LOCK and UNLOCK, answered from the run's lock table for every drive path,
// junk names included, online or not.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"
#include "agent/drive-core/src/webdav/lock_table.h"
#include "agent/drive-core/src/webdav/request_reader.h"

namespace drive_core {

// The lockdiscovery body of a granted LOCK; `lock_root` is the request
// target as the client sent it.
std::string lock_discovery_xml(std::string_view token, std::string_view lock_root);

boost::asio::awaitable<Result<void>> webdav_lock_reply(Connection& connection,
                                                       std::string_view token,
                                                       std::string_view lock_root);

// `target` is the request line's target, `path` its drive path.
boost::asio::awaitable<Result<void>> webdav_lock(Connection& connection,
                                                 const DavRequest& request,
                                                 std::string_view target,
                                                 std::string_view path, LockTable& locks);

boost::asio::awaitable<Result<void>> webdav_unlock(Connection& connection,
                                                   const DavRequest& request,
                                                   std::string_view path, LockTable& locks);

}  // namespace drive_core
