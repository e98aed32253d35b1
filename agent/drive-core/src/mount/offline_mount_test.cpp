#ifndef _WIN32  // the Linux layer
// The Drive mounted for real while the service goes away: programs get a
// read-only file system at once, the listing stays as it was, and the
// folders kept offline still read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include "agent/drive-core/src/mount/fuse_fixture.h"
#include "base/runtime.h"

namespace drive_core {
namespace {

using namespace fuse_testing;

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

// A tree with a folder kept offline, a sub-folder and a file at the root.
class OfflineMount : public FuseMount {
 protected:
  void SetUp() override {
    FuseMount::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    drive->put_folder("Documentos/Processos");
    drive->put_file("Documentos/Processos/peticao.txt", "Petição inicial.\n");
    drive->put_folder("Documentos/Vazia");
    drive->put_file("Rascunho.txt", "rascunho\n");
  }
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
