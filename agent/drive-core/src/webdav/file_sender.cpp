#include "agent/drive-core/src/webdav/file_sender.h"

namespace drive_core {

asio::awaitable<Result<void>> webdav_send_file(Connection&,
                                               std::filesystem::path,
                                               std::optional<std::string>,
                                               std::optional<std::string>) {
  co_return std::unexpected(Erro("file sender not ready"));
}

}  // namespace drive_core
