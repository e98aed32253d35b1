// The Drive mounted for real from the application side: rclone over FUSE on
// the folder that "J:" names, through the library's mount procedure.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stop_token>
#include <thread>

#include "agent/drive-core/src/mount/command_runner.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

using drive_core::testing::read_file;

// Names the first thing missing, or gives nullopt when a real mount can be tried.
std::optional<std::string> falta_para_montar() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  for (const char* programa : {"rclone", "fusermount3"}) {
    // The shell's "command -v" ends with a non-zero status when the program is not on the PATH.
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", programa).c_str()) != 0) {
      return fmt::format("{} is not installed", programa);
    }
  }
  return std::nullopt;
}

class FuseDriveTest : public DriveAppTest {
 protected:
  void SetUp() override {
    if (auto falta = falta_para_montar()) {
      const char* ci = std::getenv("CI");
      // In CI a missing tool is a failure, so these tests cannot drop out unnoticed; elsewhere
      // they are skipped. Both macros return from SetUp at once, so the base fixture is not set up
      // then.
      if (ci && std::string(ci) == "true") FAIL() << "no kernel mount in CI: " << *falta;
      GTEST_SKIP() << "no kernel mount here: " << *falta;
    }
    DriveAppTest::SetUp();
    drive_api_->put_folder("Documentos");
    drive_api_->put_file("Documentos/Leia-me.txt", "Arquivos do escritório.\n");
    app_.definir_token(TOKEN);
    salvar_config({.mount_point = "J:", .webdav_port = porta_livre(), .auto_mount = true});
  }

  // Replaces the scripted redirector with the real one.
  void registrar(base::Dormidor& dormidor) {
    // Each test calls this itself, before anything mounts, because the tests differ in the
    // sleeper: tempo_ where the test moves time by hand, the real one where true durations count.
    auto o = opcoes();
    drive_core::MountEnv ambiente;
    // The environment points at fixture members, which outlive the test body.
    ambiente.redirector = &redirector_;
    ambiente.log = &log_;
    o.montador = montador_do_sistema(ambiente, o.pastas);
    o.dormidor = &dormidor;
    registrar_estado_drive(app_, std::move(o));
    // The configuration's free port, not the default one another program
    // may hold.
    (void)estado().config.trocar(drive_core::load_config(estado().pastas()));
  }

  static std::uint16_t porta_livre() {
    // Port 0 lets the kernel pick a free one; the acceptor closes on return, which releases it for
    // the server.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  fs::path pasta_montada() const { return home() / "Lexoria Drive"; }
  bool montado() const {
    // The kernel writes a space in a mount path as \040, and the space at the end closes the
    // field, so a longer folder name does not match. The home is made canonical because mountinfo
    // lists resolved paths.
    return read_file("/proc/self/mountinfo").find(fs::canonical(home()).string() +
                                                  "/Lexoria\\040Drive ") != std::string::npos;
  }

  // Comes before redirector_, whose options take its address.
  drive_core::FixedKnownFolders pastas_{home()};
  drive_core::LinuxRedirector redirector_{
      drive_core::system_command_runner(),
      drive_core::LinuxRedirectorOptions{.drive_folder = pasta_drive(), .folders = &pastas_}};
  drive_core::MountLog log_{pasta_drive()};
};

TEST_F(FuseDriveTest, AutoMountedDriveIsReadThroughTheKernelAndPassesTheWatchersCheck) {
  registrar(tempo_);
  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);
  iniciar_drive(app_, true);
  // The tray text is the mount's last step.
  ASSERT_TRUE(esperar([&] { return item->texto() == "Desmontar Drive"; }, 60s))
      << drive_estado(app_).erro.value_or("");
  EXPECT_TRUE(montado());
  EXPECT_EQ(read_file(pasta_montada() / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");

  // The watcher asks our own server on the mount's prefix: it answers.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(drive_estado(app_).montado);

  ASSERT_TRUE(drive_abrir(app_));
  // What gets opened is the real folder, since "J:" is no path on Linux.
  EXPECT_EQ(app_.aberturas(), std::vector<std::string>{pasta_montada().string()});

  ASSERT_TRUE(rodar(drive_desmontar(app_)));
  EXPECT_FALSE(montado());
  EXPECT_EQ(item->texto(), "Montar Drive");
}

TEST_F(FuseDriveTest, ExitEndsInTimeAndLeavesNothingMountedWhenRcloneHangs) {
  registrar(base::dormidor_real());
  {
    auto montado = rodar(drive_montar(app_));
    ASSERT_TRUE(montado) << montado.error();
  }
  auto pid = redirector_.child_pid("J:");
  ASSERT_TRUE(pid);
  // A stopped process stays alive but answers nothing, and it acts on a plain SIGTERM only once
  // continued; SIGKILL still ends it.
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);

  const auto inicio = std::chrono::steady_clock::now();
  rodar(encerrar_drive(app_));
  // The exit's own limit is ten seconds; the eleventh is slack.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 11s);
  EXPECT_FALSE(montado());
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still count
  // as existing, so this also shows that the child was reaped.
  EXPECT_NE(::kill(*pid, 0), 0) << "the stopped rclone is still there";
}

TEST_F(FuseDriveTest, AKilledRcloneIsSeenAtOnceAndTheDriveIsMountedAgain) {
  registrar(tempo_);
  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);
  {
    auto montado = rodar(drive_montar(app_));
    ASSERT_TRUE(montado) << montado.error();
  }
  auto pid = redirector_.child_pid("J:");
  ASSERT_TRUE(pid);

  // The watcher's ticks stay still: what notices is the child watch.
  std::atomic<bool> visto_desmontado{false};
  // The unmounted state may last a very short time, so a thread looks every millisecond from
  // before the kill. A jthread stops and joins in its destructor, so a failing ASSERT below does
  // not leave it running.
  std::jthread olhar([&](std::stop_token parar) {
    while (!parar.stop_requested()) {
      if (!drive_estado(app_).montado) visto_desmontado = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(esperar([&] {
    auto novo = redirector_.child_pid("J:");
    // The pid must differ, or the state from before the kill would already satisfy the wait.
    return novo && *novo != *pid && drive_estado(app_).montado;
  }, 25s)) << "not mounted again within one watcher period";
  // Joined before the flag is read, so the last look is counted.
  olhar.request_stop();
  olhar.join();
  EXPECT_TRUE(visto_desmontado) << "the state never said not mounted";
  EXPECT_EQ(read_file(pasta_montada() / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  EXPECT_EQ(item->texto(), "Desmontar Drive");
  ASSERT_TRUE(rodar(drive_desmontar(app_)));
  EXPECT_FALSE(montado());
}

TEST_F(FuseDriveTest, FilesWrittenJustBeforeTheExitAreOnTheService) {
  registrar(base::dormidor_real());
  {
    auto montado = rodar(drive_montar(app_));
    ASSERT_TRUE(montado) << montado.error();
  }
  std::map<std::string, std::string> escritos;
  for (int i = 0; i < 60; ++i) {
    escritos[fmt::format("Documentos/peticao-{:02}.txt", i)] = fmt::format("petição {}\n", i);
  }
  for (const auto& [caminho, conteudo] : escritos) {
    // The stream closes at the end of each pass, which hands the file over to the mount.
    std::ofstream saida(pasta_montada() / caminho, std::ios::binary);
    saida << conteudo;
  }
  // No pause after the last write: uploads still outstanding have to finish within the exit
  // itself.
  rodar(encerrar_drive(app_));
  EXPECT_FALSE(montado());
  for (const auto& [caminho, conteudo] : escritos) {
    auto item = drive_api_->item(caminho);
    EXPECT_TRUE(item && item->content == conteudo) << caminho << " is not on the service";
  }
}

}  // namespace
}  // namespace lexoria::drive::teste
