#pragma once
// The temporary upload file of a PUT, written as the body arrives.
//
// Body bytes are gathered in memory and written in large blocks: a chunked
// body may come in one-byte chunks, and each write is a trip to the blocking
// pool. The file and the block being written belong to a state that the
// blocking call shares, so a connection dropped mid-write (a stop, a time
// limit) leaves the call its file and bytes until it returns.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "agent/drive-core/src/fs_util/fs_util.h"

namespace drive_core {

inline constexpr std::size_t kSpoolBlock = 256 * 1024;

class UploadSpool {
 public:
  // Creates (or truncates) the file at `path`, private to the user; the
  // spool deletes it when destroyed unless `release` took it.
  static boost::asio::awaitable<std::expected<UploadSpool, std::error_code>> create(
      std::filesystem::path path);

  UploadSpool(UploadSpool&&) noexcept = default;
  UploadSpool& operator=(UploadSpool&&) noexcept = default;
  ~UploadSpool() = default;

  boost::asio::awaitable<std::expected<void, std::error_code>> append(std::string_view bytes);
  // Writes what is still gathered; every byte has then reached the file.
  boost::asio::awaitable<std::expected<void, std::error_code>> finish();

  // The file, for the request to own from here on.
  TempFileGuard release() { return std::move(guard_); }

 private:
  struct State;
  UploadSpool(TempFileGuard guard, std::shared_ptr<State> state);
  boost::asio::awaitable<std::expected<void, std::error_code>> write_gathered();

  TempFileGuard guard_;
  std::shared_ptr<State> state_;
};

}  // namespace drive_core
