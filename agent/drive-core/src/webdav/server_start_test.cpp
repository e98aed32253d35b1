// What the server's start costs the rest of the agent: descriptors a child
// could inherit, and what happens when descriptors run out.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/own_sockets.h"
#include "agent/drive-core/src/webdav/server.h"
#include "agent/drive-core/src/webdav/server_test_support.h"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;

int open_descriptors() {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++count;
  return count - 1;  // the listing's own
}

class ServerStart : public ServerFixture {};

TEST_F(ServerStart, TheListeningSocketStaysOutOfChildren) {
  auto server = start();
  ASSERT_TRUE(server);
  auto sockets = listening_sockets(server->port());
  ASSERT_FALSE(sockets.empty()) << "no listening socket on port " << server->port();
  std::vector<int> descriptors;
  for (const auto& socket : sockets) {
    auto held = descriptors_pointing_at(socket);
    descriptors.insert(descriptors.end(), held.begin(), held.end());
  }
  ASSERT_FALSE(descriptors.empty());
  for (int fd : descriptors) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited";
  }
}

// Each run of the loop leaves a few more descriptors free, so the start
// runs out at each of its steps in turn: the reactors, the listening
// socket, the accept loop. None of them may end the process, and those that
// fail say why. Runs in a child of its own, whose limit it changes.
[[noreturn]] void start_with_few_descriptors(const std::shared_ptr<FakeDrive>& drive) {
  // A start and a failed one (the port taken) with descriptors to spare
  // first: the sanitizers' own checks need a descriptor or two the first
  // time they meet a type.
  {
    auto first = WebdavServer::start(std::string(kMountId), drive, 0);
    if (first) (void)WebdavServer::start(std::string(kMountId), drive, (*first)->port());
  }
#if defined(__SANITIZE_ADDRESS__)
  // With no descriptor left the sanitizers' runtime cannot check the type
  // of a thrown exception and reports its own failure: their pass starts
  // at the last step, the listening socket, which fails without a throw
  // once both reactors are made.
  constexpr int kFirstSpare = 5;
#else
  constexpr int kFirstSpare = 0;
#endif
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  int failed = 0;
  for (int spare = kFirstSpare; spare <= 10; ++spare) {
    rlimit tight{static_cast<rlim_t>(open_descriptors() + spare), before.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &tight);
    auto server = WebdavServer::start(std::string(kMountId), drive, 0);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (!server) {
      ++failed;
      std::fprintf(stderr, "start failed: %s\n", server.error().mensagem().c_str());
    }
  }
  // The process still serves once descriptors are back.
  auto server = WebdavServer::start(std::string(kMountId), drive, 0);
  std::fflush(stderr);
  std::_Exit(failed > 0 && server ? 0 : 1);
}

TEST_F(ServerStart, RunningOutOfDescriptorsFailsTheStartNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with_few_descriptors(drive), ::testing::ExitedWithCode(0),
              "start failed: local WebDAV server could not start on 127\\.0\\.0\\.1:0: Too many "
              "open files");
}

}  // namespace
}  // namespace drive_core::testing
