#pragma once
// The reply to a GET of a local file: 200 with the whole file, 206 with one
// byte range, or 416 when the range lies outside the file. The file is only
// read; removing a temporary download is the caller's business.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/result.h"
#include "agent/drive-core/src/webdav/connection.h"

namespace drive_core {

asio::awaitable<Result<void>> webdav_send_file(
    Connection& connection, std::filesystem::path file,
    std::optional<std::string> etag, std::optional<std::string> range);

}  // namespace drive_core
