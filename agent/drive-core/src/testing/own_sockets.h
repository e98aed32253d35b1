#pragma once
// Sockets as /proc shows them, for tests that ask whether a server of this
// process holds a loopback port.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace drive_core::testing {

// The links ("socket:[inode]") of the sockets listening on `port`, whichever
// process holds them.
inline std::vector<std::string> listening_sockets(std::uint16_t port) {
  std::vector<std::string> found;
  const std::string local_end = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && local.ends_with(local_end)) found.push_back("socket:[" + inode + "]");
    }
  }
  return found;
}

// This process's descriptors whose link reads `target`.
inline std::vector<int> descriptors_pointing_at(const std::string& target) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    auto link = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && link.string() == target) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

}  // namespace drive_core::testing
