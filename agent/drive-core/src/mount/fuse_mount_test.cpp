#ifndef _WIN32  // the Linux layer
// The Drive mounted for real on Linux: rclone over FUSE on a folder, the real
// engine behind the WebDAV server, the stand-in service behind the engine.
// Files are read, written, renamed and deleted through the kernel.

#include "agent/drive-core/src/mount/fuse_fixture.h"

#include "base/log.h"
#include "base/runtime.h"

namespace drive_core {
namespace {

using namespace fuse_testing;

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
