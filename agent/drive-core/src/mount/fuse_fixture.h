#pragma once
#ifndef _WIN32
// The fixture of the tests that mount the Drive for real: rclone over FUSE on
// a folder, the real engine behind the WebDAV server, the stand-in service
// behind the engine. Where the kernel mount cannot run here the tests skip,
// except in CI, where its absence fails them.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cripto.h"
#include "base/runtime.h"
#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/mount/test_support.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/testing/engine_over_service.h"
#include "agent/drive-core/src/testing/temp_files.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace drive_core::fuse_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::free_port;

inline std::string mountinfo() { return testing::read_file("/proc/self/mountinfo"); }

// What stops the kernel mount from running here, if anything.
inline std::optional<std::string> missing_facility() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  for (const char* tool : {"rclone", "fusermount3"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      return fmt::format("{} is not installed", tool);
    }
  }
  return std::nullopt;
}

class FuseMount : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto missing = missing_facility()) {
      // CI installs fuse3 and rclone and has /dev/fuse: there it must run.
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "no kernel mount in CI: " << *missing;
      GTEST_SKIP() << "no kernel mount here: " << *missing;
    }
    auto started = testing::start_engine_over_service(token, temp.path() / "cache");
    ASSERT_TRUE(started) << started.error().mensagem();
    service = std::move(started->service);
    drive = std::move(started->drive);
    engine = std::move(started->engine);
    drive->put_folder("Documentos");
    drive->put_file("Documentos/Leia-me.txt", "Arquivos do escritório.\n");
    redirector = make_redirector();
  }

  // A failed test shows what the mount layer and rclone said.
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- mount.log\n"
              << testing::read_file(log.path()) << "--- rclone.log\n"
              << testing::read_file(write_cache / "rclone.log") << "---\n";
  }

  std::unique_ptr<LinuxRedirector> make_redirector(
      std::chrono::milliseconds upload_wait = std::chrono::seconds(8)) {
    return std::make_unique<LinuxRedirector>(
        system_command_runner(),
        LinuxRedirectorOptions{.drive_folder = temp.path() / "drive",
                               .folders = &home,
                               .upload_wait = upload_wait,
                               .log = &log});
  }

  MountEnv env() {
    MountEnv e;
    e.redirector = redirector.get();
    e.log = &log;
    e.write_cache = write_cache;
    return e;
  }
  Result<MountHandle> mount() {
    return runtime.bloquear_em(mount_webdav(engine, "J:", port, env()));
  }
  bool mounted() const {
    return mountinfo().find(fmt::format(" {}/Lexoria\\040Drive ",
                                        fs::canonical(temp.path() / "home").string())) !=
           std::string::npos;
  }

  testing::TempDir temp{"fuse-mount"};
  FixedKnownFolders home{temp.path() / "home"};
  fs::path folder = temp.path() / "home" / "Lexoria Drive";
  // Laid out as the agent's: the account's cache folder in the Drive folder.
  fs::path write_cache = temp.path() / "drive" / "cache" / "account" / "mount-cache";
  MountLog log{temp.path() / "drive"};
  std::string token = base::uuid_v4_simples();
  std::unique_ptr<lexoria::teste::ServicoLocal> service;
  std::shared_ptr<lexoria::teste::DriveApiLocal> drive;
  std::shared_ptr<DriveEngine> engine;
  std::unique_ptr<LinuxRedirector> redirector;
  std::uint16_t port = free_port();
  base::Runtime runtime{2};
};

}  // namespace drive_core::fuse_testing

#endif  // _WIN32
