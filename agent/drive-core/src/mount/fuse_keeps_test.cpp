#ifndef _WIN32  // the Linux layer
// Nothing a program saved through the mount is lost: an unmount waits for
// the uploads rclone holds, what cannot go up is kept on this disk and the
// user hears of it, and the next mount of the account sends it. One Drive
// per user, the mount folder never hides files, a dead rclone is noticed at
// once, and a change made elsewhere shows within the change feed's period.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/drive-core/src/mount/fuse_fixture.h"
#include "agent/drive-core/src/mount/rclone_child.h"
#include "agent/drive-core/src/mount/user_lock.h"
#include "agent/drive-core/src/mount/write_cache.h"
#include "base/processo.h"
#include "base/runtime.h"

namespace drive_core {
namespace {

using namespace fuse_testing;

std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return out;
}

void write_through(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// What the mount layer told.
struct Told {
  std::mutex mutex;
  std::vector<std::string> kept;
  std::vector<std::string> lost;
  std::vector<std::string> not_sent;

  RedirectorEvents events() {
    RedirectorEvents e;
    e.file_kept = [this](const std::string&, const std::string& file) {
      std::lock_guard lock(mutex);
      kept.push_back(file);
    };
    e.file_not_sent = [this](const std::string&, const std::string& file, const std::string&) {
      std::lock_guard lock(mutex);
      not_sent.push_back(file);
    };
    e.mount_lost = [this](const std::string& mount_point, const std::string&) {
      std::lock_guard lock(mutex);
      lost.push_back(mount_point);
    };
    return e;
  }
  bool kept_has(const std::string& file) {
    std::lock_guard lock(mutex);
    return std::ranges::find(kept, file) != kept.end();
  }
  std::vector<std::string> not_sent_files() {
    std::lock_guard lock(mutex);
    return not_sent;
  }
  std::size_t lost_count() {
    std::lock_guard lock(mutex);
    return lost.size();
  }
};

// Mounted with a short upload wait, the layer's reports going to `told`, and
// the stand-in refusing every upload from then on.
Result<MountHandle> mount_refusing_uploads(FuseMount& fixture, Told& told) {
  fixture.redirector = fixture.make_redirector(2s);
  fixture.redirector->set_events(told.events());
  auto handle = fixture.mount();
  if (handle) {
    fixture.service->falhar("POST", fixture.drive->pattern("upload"),
                            lexoria::teste::FalhaRota{.status = 503});
  }
  return handle;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(FuseMount, EverySavedFileIsOnTheServiceWhenTheUnmountReturns) {
  // The order is under test, not the bound: room for a loaded machine.
  redirector = make_redirector(30s);
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  std::map<std::string, std::string> written;
  for (unsigned i = 0; i < 100; ++i) written[fmt::format("Documentos/f{:03}.txt", i)] = bytes(1000 + i, i);
  written["Documentos/grande.bin"] = bytes(24u << 20, 7);
  for (const auto& [path, content] : written) write_through(folder / path, content);
  // A program that rewrites a file in place: no truncation, a seek, a write.
  {
    std::fstream edit(folder / "Documentos" / "f000.txt", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(edit.is_open());
    edit.seekp(10);
    edit.write("XYZ", 3);
    written["Documentos/f000.txt"].replace(10, 3, "XYZ");
  }
  // And one that saves by a temporary file and a rename.
  write_through(folder / "Documentos" / "relatorio.tmp", "versão 2");
  fs::rename(folder / "Documentos" / "relatorio.tmp", folder / "Documentos" / "relatorio.odt");
  written["Documentos/relatorio.odt"] = "versão 2";

  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  ASSERT_TRUE(unmounted) << unmounted.error().mensagem();
  EXPECT_FALSE(mounted());
  for (const auto& [path, content] : written) {
    auto item = drive->item(path);
    EXPECT_TRUE(item) << path << " never reached the service";
    if (item) {
      EXPECT_EQ(base::sha256_hex(item->content), base::sha256_hex(content)) << path;
    }
  }
  EXPECT_TRUE(pending_uploads(write_cache).empty());
}

TEST_F(FuseMount, RefusedUploadsAreKeptToldAndSentByTheNextMount) {
  Told told;
  auto handle = mount_refusing_uploads(*this, told);
  ASSERT_TRUE(handle) << handle.error().mensagem();
  write_through(folder / "Documentos" / "recusado.txt", "guardado aqui");
  EXPECT_TRUE(eventually([&] { return told.kept_has("Documentos/recusado.txt"); }, 30s))
      << "the failed upload was never reported";

  // Unmounted while the service still refuses: the bytes stay on this disk.
  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  ASSERT_TRUE(unmounted) << unmounted.error().mensagem();
  EXPECT_FALSE(drive->item("Documentos/recusado.txt"));
  EXPECT_EQ(pending_uploads(write_cache), std::vector<std::string>{"Documentos/recusado.txt"});
  EXPECT_THAT(testing::read_file(log.path()),
              ::testing::HasSubstr("kept on this disk for the next mount: Documentos/recusado.txt"));
  EXPECT_EQ(mode_of(log.path()), 0600u);
  EXPECT_EQ(mode_of(write_cache), 0700u);

  // The service is back: the next mount of the same account sends them.
  service->limpar_falhas();
  handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("Documentos/recusado.txt");
    return item && item->content == "guardado aqui";
  }, 30s)) << "the kept file never went up";
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
}

// Offline the mount is made again read-only at once: what rclone held is
// kept, told, and sent once the mount takes changes again. The rclone ended
// on purpose is no lost mount.
TEST_F(FuseMount, GoingReadOnlyKeepsWhatWasPendingAndIsNoLostMount) {
  Told told;
  auto handle = mount_refusing_uploads(*this, told);
  ASSERT_TRUE(handle) << handle.error().mensagem();
  write_through(folder / "Documentos" / "pendente.txt", "ainda aqui");

  ASSERT_TRUE(redirector->set_read_only("J:", true));
  EXPECT_TRUE(told.kept_has("Documentos/pendente.txt"));
  EXPECT_EQ(pending_uploads(write_cache), std::vector<std::string>{"Documentos/pendente.txt"});
  errno = 0;
  EXPECT_NE(::mkdir((folder / "Nova").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);

  service->limpar_falhas();
  ASSERT_TRUE(redirector->set_read_only("J:", false));
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("Documentos/pendente.txt");
    return item && item->content == "ainda aqui";
  }, 30s)) << "the kept file never went up";
  EXPECT_EQ(told.lost_count(), 0u);
  EXPECT_TRUE(mounted());
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
}

TEST_F(FuseMount, ADeadRcloneIsNoticedAtOnceAndItsEndpointDetachedAtTheNextMount) {
  Told told;
  redirector->set_events(told.events());
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_TRUE(redirector->mount_is_alive("J:"));
  // It dies holding a save it could not upload yet.
  service->falhar("POST", drive->pattern("upload"), lexoria::teste::FalhaRota{.status = 503});
  write_through(folder / "Documentos" / "na-fila.txt", "salvo antes da queda");
  ASSERT_TRUE(eventually([&] { return !pending_uploads(write_cache).empty(); }));
  auto pid = redirector->child_pid("J:");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return told.lost_count() == 1; }, 2s));
  EXPECT_FALSE(redirector->mount_is_alive("J:"));

  // Nothing is left to wait for: the unmount is quick, and the save kept.
  const auto started = std::chrono::steady_clock::now();
  auto unmounted = runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env()));
  EXPECT_TRUE(unmounted) << unmounted.error().mensagem();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(told.kept_has("Documentos/na-fila.txt"));
  // No mount of this agent is left: another agent of the user may mount.
  EXPECT_TRUE(UserLock(temp.path() / "drive" / "mount.lock").acquire());
  service->limpar_falhas();
  handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("Documentos/na-fila.txt");
    return item && item->content == "salvo antes da queda";
  }, 30s)) << "the save made before the crash never went up";
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
  EXPECT_EQ(told.lost_count(), 1u) << "an unmount asked for is not a loss";
}

TEST_F(FuseMount, ASecondAgentOfTheUserLeavesTheMountAlone) {
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  // Another agent: its own redirector over the same Drive folder.
  auto other = make_redirector();
  MountEnv other_env = env();
  other_env.redirector = other.get();
  other_env.limits.max_attempts = 1;
  auto second = runtime.bloquear_em(mount_webdav(engine, "J:", port, other_env));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().mensagem(), ::testing::HasSubstr("in use by another Lexoria Helper"));
  EXPECT_FALSE(other->unmount_drive("J:"));
  EXPECT_TRUE(mounted());
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
  // Once the first has let go, the second may mount.
  auto now = runtime.bloquear_em(mount_webdav(engine, "J:", port, other_env));
  ASSERT_TRUE(now) << now.error().mensagem();
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*now), 10s, other_env)));
}

TEST_F(FuseMount, ANonEmptyFolderIsRefusedAndACreatedOneIsPrivate) {
  fs::create_directories(folder);
  write_through(folder / "meu.txt", "do usuário");
  auto refused = mount();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().mensagem(), ::testing::HasSubstr(folder.string() + " is not empty"));
  EXPECT_FALSE(mounted());
  EXPECT_EQ(testing::read_file(folder / "meu.txt"), "do usuário");

  fs::remove_all(folder);
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(FuseMount, AChangeOnTheServiceShowsWithinTheFeedPeriodPlusOneListing) {
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  ASSERT_TRUE(fs::exists(folder / "Documentos" / "Leia-me.txt"));  // listed and cached
  drive->put_file("Documentos/de-outro-computador.txt", "feito no escritório");
  auto synced = runtime.bloquear_em(engine->sync_changes());  // the feed's pass
  ASSERT_TRUE(synced) << synced.error().mensagem();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return fs::exists(folder / "Documentos" / "de-outro-computador.txt"); },
                         kSyncPeriod + 5s));
  EXPECT_LE(std::chrono::steady_clock::now() - started, kSyncPeriod + 5s);
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
}

// The agent that gets killed: run by the next test in a process of its own
// (this binary, asked for this test alone); never on its own.
TEST(FuseAgent, DISABLED_MountsAndWaitsToBeKilled) {
  const char* dir = std::getenv("LEXORIA_TESTE_AGENTE");
  ASSERT_TRUE(dir);
  const fs::path base(dir);
  auto store = open_store(base / "child-cache");
  ASSERT_TRUE(store) << store.error().mensagem();
  auto engine = std::make_shared<DriveEngine>(
      ApiClient(std::getenv("LEXORIA_TESTE_URL"), std::getenv("LEXORIA_TESTE_TOKEN")),
      std::move(*store));
  FixedKnownFolders home(base / "home");
  MountLog log(base / "drive");
  LinuxRedirector redirector(system_command_runner(),
                             LinuxRedirectorOptions{.drive_folder = base / "drive", .folders = &home});
  base::Runtime runtime(2);
  MountEnv env;
  env.redirector = &redirector;
  env.log = &log;
  env.write_cache = base / "account" / "mount-cache";
  auto port = static_cast<std::uint16_t>(std::stoi(std::getenv("LEXORIA_TESTE_PORTA")));
  auto handle = runtime.bloquear_em(mount_webdav(engine, "J:", port, env));
  ASSERT_TRUE(handle) << handle.error().mensagem();
  testing::write_file(base / "child-mounted", "yes");
  std::this_thread::sleep_for(120s);
}

TEST_F(FuseMount, AfterTheAgentIsKilledTheNextStartMounts) {
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=FuseAgent.DISABLED_MountsAndWaitsToBeKilled",
                                   "--gtest_also_run_disabled_tests"};
  base::OpcoesProcesso options;
  options.ambiente = {{"LEXORIA_TESTE_AGENTE", temp.path().string()},
                      {"LEXORIA_TESTE_URL", drive->base_url()},
                      {"LEXORIA_TESTE_TOKEN", token},
                      {"LEXORIA_TESTE_PORTA", std::to_string(port)}};
  auto agent = base::ProcessoFilho::iniciar(argv, base::DestinoSaida::descartar,
                                            base::DestinoSaida::descartar, options);
  ASSERT_TRUE(agent) << agent.error().mensagem();
  ASSERT_TRUE(eventually([&] { return fs::exists(temp.path() / "child-mounted"); }, 30s))
      << "the first agent never mounted";
  ASSERT_TRUE(mounted());
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  (void)agent->esperar();

  // Its rclone went with it (its unmount on the way out may or may not
  // have happened; a dead endpoint left behind is detached by the mount).
  EXPECT_TRUE(eventually([&] { return stray_rclone_mounts(folder).empty(); }, 10s));
  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_EQ(testing::read_file(folder / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
}

// rclone rewrites a cached file's record in place: killed meanwhile, it
// leaves the record empty and would neither send nor keep the bytes. The
// next mount sends them, unless the service holds other bytes changed
// since; those are kept beside the account's folder and the user is told.
TEST_F(FuseMount, SavesWhoseCacheRecordWasCutShortAreSentUnlessChangedOnTheServiceSince) {
  Told told;
  redirector->set_events(told.events());
  drive->put_file("Documentos/igual.txt", "o mesmo");
  drive->put_file("Documentos/alterado.txt", "do colega");
  const fs::path bytes = write_cache / "vfs" / "lexoria" / "Documentos";
  const fs::path records = write_cache / "vfsMeta" / "lexoria" / "Documentos";
  fs::create_directories(bytes);
  fs::create_directories(records);
  const std::map<std::string, std::string> saved{
      {"novo.txt", "salvo aqui"}, {"igual.txt", "o mesmo"}, {"alterado.txt", "versão daqui"}};
  for (const auto& [name, content] : saved) {
    write_through(bytes / name, content);
    if (name != "novo.txt") write_through(records / name, "");  // a record cut to nothing
  }
  // Saved here before the colleague's change (the stand-in dates it 2024).
  fs::last_write_time(bytes / "alterado.txt", fs::file_time_type::clock::from_sys(
                                                  std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}}));
  EXPECT_EQ(pending_uploads(write_cache),
            (std::vector<std::string>{"Documentos/alterado.txt", "Documentos/igual.txt",
                                      "Documentos/novo.txt"}));

  auto handle = mount();
  ASSERT_TRUE(handle) << handle.error().mensagem();
  EXPECT_TRUE(eventually([&] {
    auto item = drive->item("Documentos/novo.txt");
    return item && item->content == "salvo aqui";
  }, 30s)) << "the unrecorded save never went up";
  EXPECT_EQ(drive->item("Documentos/alterado.txt")->content, "do colega");
  EXPECT_EQ(told.not_sent_files(), std::vector<std::string>{"Documentos/alterado.txt"});
  EXPECT_EQ(testing::read_file(temp.path() / "drive" / "nao-enviados" / "account" / "Documentos" /
                               "alterado.txt"),
            "versão daqui");
  EXPECT_TRUE(set_aside_saves(write_cache).empty());
  EXPECT_TRUE(runtime.bloquear_em(unmount_webdav(std::move(*handle), 10s, env())));
  EXPECT_TRUE(pending_uploads(write_cache).empty());
}

}  // namespace
}  // namespace drive_core

#endif  // _WIN32
