#ifndef _WIN32  // the Linux layer
// The Drive mounted for real on Linux: rclone over FUSE on a folder, the real
// engine behind the WebDAV server, the stand-in service behind the engine.
// Files are read, written, renamed and deleted through the kernel.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cripto.h"
#include "base/log.h"
#include "agent/drive-core/src/api/client.h"
#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "agent/drive-core/src/mount/mount.h"
#include "agent/drive-core/src/mount/test_support.h"
#include "agent/drive-core/src/sync/engine.h"
#include "agent/drive-core/src/testing/temp_files.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::free_port;

std::string mountinfo() { return testing::read_file("/proc/self/mountinfo"); }

// What stops the kernel mount from running here, if anything.
std::optional<std::string> missing_facility() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  for (const char* tool : {"rclone", "fusermount3"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      return fmt::format("{} is not installed", tool);
    }
  }
  return std::nullopt;
}

class FuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_facility()) {
      // CI installs fuse3 and rclone and has /dev/fuse: there it must run.
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "no kernel mount in CI: " << *missing;
      GTEST_SKIP() << "no kernel mount here: " << *missing;
    }
    auto started = lexoria::teste::ServicoLocal::iniciar(0);
    ASSERT_TRUE(started) << started.error().mensagem();
    service = std::move(*started);
    std::string token = base::uuid_v4_simples();
    service->exigir_token(token);
    drive = lexoria::teste::DriveApiLocal::install(*service);
    drive->put_folder("Documentos");
    drive->put_file("Documentos/Leia-me.txt", "Arquivos do escritório.\n");
    auto store = open_store(temp.path() / "cache");
    ASSERT_TRUE(store) << store.error().mensagem();
    engine = std::make_shared<DriveEngine>(ApiClient(drive->base_url(), token), std::move(*store));
    redirector = std::make_unique<LinuxRedirector>(
        system_command_runner(),
        LinuxRedirectorOptions{.drive_folder = temp.path() / "drive", .folders = &home});
  }

  MountEnv env() {
    MountEnv e;
    e.redirector = redirector.get();
    e.log = &log;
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
  std::unique_ptr<lexoria::teste::ServicoLocal> service;
  std::shared_ptr<lexoria::teste::DriveApiLocal> drive;
  std::shared_ptr<DriveEngine> engine;
  std::unique_ptr<LinuxRedirector> redirector;
  MountLog log{temp.path() / "drive"};
  std::uint16_t port = free_port();
  base::Runtime runtime{2};
};

TEST_F(FuseMount, FilesGoThroughTheKernelToTheService) {
  base::CapturaLog logs;
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  ASSERT_TRUE(mounted());
  // Other users can read mountinfo: the per-mount id is not there.
  EXPECT_THAT(mountinfo(), ::testing::HasSubstr(fmt::format(
                               "fuse.rclone http://127.0.0.1:{}/drive/…/Lexoria", port)));
  EXPECT_FALSE(std::regex_search(mountinfo(), std::regex("/drive/[0-9a-f]{32}")));

  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");

  {
    std::ofstream out(folder / "Documentos" / "novo.txt", std::ios::binary);
    out << "conteúdo novo\n";
  }
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("Documentos/novo.txt");
    return item && item->content == "conteúdo novo\n";
  })) << "the write never reached the service";
  // rclone makes sure of the parent folder before each upload.
  EXPECT_FALSE(logs.contem("mkdir failed")) << "a folder that exists was reported as a failure";
  // rclone reads the new file's metadata back after the upload; a rename
  // that lands before that is kept in its cache only (rclone 1.60), which
  // is rclone's race, not the Drive's.
  std::this_thread::sleep_for(1s);

  fs::rename(folder / "Documentos" / "novo.txt", folder / "Documentos" / "renomeado.txt");
  EXPECT_TRUE(eventually([&] {
    return drive->item("Documentos/renomeado.txt") && !drive->item("Documentos/novo.txt");
  })) << "the rename never reached the service";
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "renomeado.txt"), "conteúdo novo\n");

  fs::remove(folder / "Documentos" / "renomeado.txt");
  EXPECT_TRUE(eventually([&] { return !drive->item("Documentos/renomeado.txt"); }))
      << "the delete never reached the service";

  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  ASSERT_TRUE(unmounted) << unmounted.error().mensagem();
  EXPECT_FALSE(mounted());
  EXPECT_FALSE(redirector->child_pid("J:"));
  EXPECT_FALSE(redirector->drive_is_mapped("J:"));
}

TEST_F(FuseMount, UnmountIsBoundedWhenRcloneHangs) {
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  auto pid = redirector->child_pid("J:");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);

  auto started = std::chrono::steady_clock::now();
  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(unmounted) << unmounted.error().mensagem();
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(mounted());
  EXPECT_NE(::kill(*pid, 0), 0) << "the stopped rclone is still there";
}

TEST_F(FuseMount, ADeadMountOfOursIsReplaced) {
  auto first = mount();
  ASSERT_TRUE(first) << first.error().mensagem();
  auto pid = redirector->child_pid("J:");
  ASSERT_TRUE(pid);
  // The server goes (a dropped handle) and rclone dies: what a crash leaves.
  first = base::falha("dropped");
  ::kill(*pid, SIGKILL);
  auto again = mount();
  ASSERT_TRUE(again) << again.error().mensagem();
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*again), 10s, env())));
  EXPECT_FALSE(mounted());
}

}  // namespace
}  // namespace drive_core

#endif  // _WIN32
