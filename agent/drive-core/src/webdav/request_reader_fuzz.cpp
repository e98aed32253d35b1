// fuzz-sources: agent/drive-core/src/webdav/request_reader.cpp agent/drive-core/src/webdav/upload_spool.cpp agent/drive-core/src/webdav/headers.cpp agent/drive-core/src/fs_util/fs_util.cpp agent/drive-core/src/webdav/connection.cpp base/texto.cpp base/cripto.cpp base/pool_bloqueio.cpp base/acordador.cpp base/erro.cpp
// fuzz-libs: -lfmt -lcrypto -lpthread
//
// The request reader over arbitrary bytes and arbitrary read splits: it must
// never crash, never read out of bounds, return a header block that is a
// prefix of the input ending in the blank line, keep in-memory bodies within
// their limit, and leave no upload file behind once the request is released.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/drive-core/src/webdav/request_reader.h"
#include "base/texto.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Hands out the input in reads of `step` bytes, then the end of the stream.
class SplitInput : public drive_core::Connection {
 public:
  SplitInput(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}

  asio::awaitable<drive_core::IoResult> read_some(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), step_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<drive_core::IoResult> write_some(std::span<const char> data) override {
    co_return data.size();
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

const fs::path& upload_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() /
                 ("webdav-reader-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool upload_dir_empty() {
  return fs::directory_iterator(upload_dir()) == fs::directory_iterator();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? 65'536 : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  SplitInput connection(input, step);
  auto future = asio::co_spawn(
      io, drive_core::webdav_read_request(connection, upload_dir()), asio::use_future);
  io.run();
  {
    drive_core::ReadResult result = future.get();
    if (result) {
      const std::string& head = result->head;
      if (!input.starts_with(head) || !head.ends_with("\r\n\r\n") ||
          !base::utf8_valido(head)) {
        std::abort();
      }
      if (result->memory_body().size() > drive_core::kMemoryBodyLimit) std::abort();
      if (const auto* path = result->upload_path(); path && !fs::exists(*path)) {
        std::abort();
      }
    } else if (result.error().text().empty()) {
      std::abort();
    }
  }
  if (!upload_dir_empty()) std::abort();
  return 0;
}
