#ifndef _WIN32  // the Linux layer
// The Drive mounted for real while the service goes away: programs get a
// read-only file system at once, the listing stays as it was, and the
// folders kept offline still read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/cripto.h"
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

std::optional<std::string> missing_facility() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  for (const char* tool : {"rclone", "fusermount3"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) {
      return fmt::format("{} is not installed", tool);
    }
  }
  return std::nullopt;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The errno of a failed call, 0 when it worked; and how long it took.
struct Outcome {
  int error = 0;
  std::chrono::steady_clock::duration took{};
};
Outcome timed(const std::function<int()>& call) {
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  int result = call();
  int error = result < 0 ? errno : 0;
  return {error, std::chrono::steady_clock::now() - start};
}

int write_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int written = static_cast<int>(::write(fd, "x", 1));
  int closed = ::close(fd);
  return written < 0 || closed < 0 ? -1 : 0;
}

class OfflineMount : public ::testing::Test {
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
    drive->put_folder("Documentos/Processos");
    drive->put_file("Documentos/Processos/peticao.txt", "Petição inicial.\n");
    drive->put_folder("Documentos/Vazia");
    drive->put_file("Rascunho.txt", "rascunho\n");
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

  testing::TempDir temp{"offline-mount"};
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

TEST_F(OfflineMount, ChangesAreRefusedAtOnceAndWhatIsKeptOfflineStillReads) {
  ASSERT_TRUE(engine->store().pin("Documentos"));
  auto copied = runtime.bloquear_em(engine->sync_offline_folder("Documentos"));
  ASSERT_TRUE(copied) << copied.error().mensagem();
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  const auto root_before = names_in(folder);
  const auto documents_before = names_in(folder / "Documentos");
  ASSERT_EQ(root_before, (std::set<std::string>{"Documentos", "Rascunho.txt"}));

  service->parar();
  // A save that cannot be uploaded waits in rclone's cache and is retried;
  // reads do not queue behind it.
  ASSERT_EQ(write_file(folder / "pendente.txt", O_WRONLY | O_CREAT | O_TRUNC), 0);
  auto read_start = std::chrono::steady_clock::now();
  // Before anything has marked the engine offline, in a folder rclone has
  // not listed yet.
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Processos" / "peticao.txt"),
            "Petição inicial.\n");
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"),
            "Arquivos do escritório.\n");
  EXPECT_LT(std::chrono::steady_clock::now() - read_start, 5s);

  (void)runtime.bloquear_em(engine->list_folder(""));
  ASSERT_FALSE(engine->is_online());
  ASSERT_TRUE(redirector->set_read_only("J:", true));

  const fs::path existing = folder / "Rascunho.txt";
  const std::vector<std::pair<std::string, std::function<int()>>> changes = {
      {"new file", [&] { return write_file(folder / "novo.txt", O_WRONLY | O_CREAT | O_TRUNC); }},
      {"overwrite", [&] { return write_file(existing, O_WRONLY | O_TRUNC); }},
      {"append", [&] { return write_file(existing, O_WRONLY | O_APPEND); }},
      {"mkdir", [&] { return ::mkdir((folder / "Nova pasta").c_str(), 0755); }},
      {"rm", [&] { return ::unlink(existing.c_str()); }},
      {"rmdir", [&] { return ::rmdir((folder / "Documentos" / "Vazia").c_str()); }},
      {"rename", [&] { return ::rename(existing.c_str(), (folder / "outro.txt").c_str()); }},
  };
  for (const auto& [name, change] : changes) {
    Outcome outcome = timed(change);
    EXPECT_EQ(outcome.error, EROFS) << name << ": " << std::strerror(outcome.error);
    EXPECT_LT(outcome.took, 1s) << name;
  }

  EXPECT_EQ(names_in(folder), root_before);
  EXPECT_EQ(names_in(folder / "Documentos"), documents_before);
  // Not kept offline: its content is out of reach, but it is still listed
  // as it was.
  EXPECT_EQ(fs::file_size(existing), 9u);
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"),
            "Arquivos do escritório.\n");

  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  EXPECT_TRUE(unmounted) << unmounted.error().mensagem();
}

TEST_F(OfflineMount, ChangesGoThroughAgainOnceTheServiceIsBack) {
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  ASSERT_TRUE(redirector->set_read_only("J:", true));
  EXPECT_EQ(timed([&] { return ::mkdir((folder / "Nova").c_str(), 0755); }).error, EROFS);
  // A mount made again while offline (the watcher's, after a crash) is
  // read-only as well.
  ASSERT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
  handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_EQ(timed([&] { return ::mkdir((folder / "Nova").c_str(), 0755); }).error, EROFS);

  ASSERT_TRUE(redirector->set_read_only("J:", false));

  EXPECT_EQ(timed([&] { return write_file(folder / "novo.txt", O_WRONLY | O_CREAT); }).error, 0);
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("novo.txt");
    return item && item->content == "x";
  })) << "the write never reached the service";
  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  EXPECT_TRUE(unmounted) << unmounted.error().mensagem();
}

}  // namespace
}  // namespace drive_core

#endif  // _WIN32
