/*
 * Runs the Drive commands against a fixture whose service, mounter and app are steered by the
 * tests, then reads the outcome from the reply, drive_estado, the notifications or the tray item.
 * Commands that return a Tarefa go through rodar, while the others are called directly. Pinning
 * replies before its copy is made, so those tests wait with esperar until the status shows the
 * end. Faults are set on the fakes beforehand and, where a later success is wanted, cleared with
 * nullopt.
 */
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

using drive_core::testing::write_file;

TEST_F(DriveAppTest, OpenNeedsAMountAndOpensItsFolder) {
  // No token is needed for this refusal, because drive_abrir looks at the mount and never asks for
  // the engine.
  EXPECT_EQ(drive_abrir(app_).error(), "Monte o Drive antes de abrir a pasta.");
  EXPECT_TRUE(app_.aberturas().empty());

  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  EXPECT_TRUE(drive_abrir(app_));
  EXPECT_EQ(app_.aberturas(), std::vector<std::string>{"/montado/J:"});

  // The mount is still there, so this error comes from opening the folder and is passed on
  // unchanged.
  app_.falhar_abertura("nenhum gerenciador de arquivos");
  EXPECT_EQ(drive_abrir(app_).error(), "nenhum gerenciador de arquivos");
}

TEST_F(DriveAppTest, PinWithoutTokenFailsEitherWay) {
  // The engine is obtained before the command looks at fixar, so both directions give the same
  // text.
  for (bool fixar : {true, false}) {
    EXPECT_EQ(drive_fixar(app_, "Clientes", fixar).error(), "Este computador ainda não foi pareado.");
  }
}

TEST_F(DriveAppTest, PinsFromTheCommandReachTheEngineAndItsCopy) {
  app_.definir_token(TOKEN);
  drive_api_->put_folder("Clientes");
  drive_api_->put_file("Clientes/contrato.pdf", "pdf");
  // This success only means that the task was started; the pin and the copy happen afterwards.
  ASSERT_TRUE(drive_fixar(app_, "Clientes", true));
  // Waits for the phase as well as the file, since manter_offline marks the status synced only
  // after the copy has finished.
  ASSERT_TRUE(esperar([&] {
    auto m = motor();
    return m && m->store().is_cached("Clientes/contrato.pdf") &&
           drive_estado(app_).fase == "idle";
  }));
  EXPECT_EQ(drive_estado(app_).fixadas, std::vector<std::string>{"Clientes"});

  // Unpinning is done inside the call, so the checks below need no wait.
  ASSERT_TRUE(drive_fixar(app_, "Clientes", false));
  EXPECT_TRUE(drive_estado(app_).fixadas.empty());
  EXPECT_FALSE(motor()->store().is_cached("Clientes/contrato.pdf"));
}

TEST_F(DriveAppTest, PinWhoseCopyFailsEndsInErrorAndStaysPinned) {
  app_.definir_token(TOKEN);
  drive_api_->put_folder("P");
  drive_api_->put_file("P/x", "x");
  // Only the file contents are refused; the folder can still be listed, so the failure falls in
  // the copy step.
  servico_->falhar("GET", drive_api_->pattern("files/{id}/content"), {.status = 403});
  // The change-sync loop's first pass is over: only the pin writes the status.
  ASSERT_TRUE(garantir_drive(app_));
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() == 1; }));
  ASSERT_TRUE(drive_fixar(app_, "P", true));
  const std::string esperado = "1 arquivo(s) não ficaram offline: P/x: download failed: 403 Forbidden";
  ASSERT_TRUE(esperar([&] { return drive_estado(app_).detalhe == esperado; }));
  auto s = drive_estado(app_);
  EXPECT_EQ(s.fase, "error");
  // The pin is recorded before the copy starts, and the failure path does not take it back.
  EXPECT_EQ(s.fixadas, std::vector<std::string>{"P"});
}

TEST_F(DriveAppTest, AutoMountIsSavedAndDrivesLaunchAtLogin) {
  ASSERT_TRUE(drive_auto_montar(app_, false));
  // Read back from disk, to prove the write and not just the value held in memory.
  EXPECT_FALSE(drive_core::load_config(drive_core::FixedKnownFolders(home())).auto_mount);
  EXPECT_EQ(app_.inicio_com_sistema(), std::vector<bool>{false});
  EXPECT_FALSE(drive_estado(app_).auto_montar);

  // A config.json that cannot be written: the error, launch at login
  // untouched, the held value changed all the same.
  fs::remove_all(pasta_drive());
  write_file(pasta_drive(), "a file where the folder should be");
  // The held value is assigned before the save, and launch at login is adjusted only after a save
  // that succeeded, hence the single false in the list below.
  auto r = drive_auto_montar(app_, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(app_.inicio_com_sistema(), std::vector<bool>{false});
  EXPECT_TRUE(drive_estado(app_).auto_montar);
}

TEST_F(DriveAppTest, FolderListKeepsRootFoldersMarkedByTheirOwnPin) {
  app_.definir_token(TOKEN);
  // An empty root is a success with an empty list, not an error.
  EXPECT_EQ(rodar(drive_pastas(app_)).value(), std::vector<PastaDrive>{});

  drive_api_->put_folder("Arquivo");
  drive_api_->put_folder("Arquivo/2024");
  drive_api_->put_folder("Clientes");
  drive_api_->put_file("leia-me.txt", "raiz");
  // Pins are compared by whole path, so this one does not mark its parent Arquivo.
  ASSERT_TRUE(motor()->store().pin("Arquivo/2024"));
  ASSERT_TRUE(motor()->store().pin("Clientes"));
  auto pastas = rodar(drive_pastas(app_));
  ASSERT_TRUE(pastas) << pastas.error();
  // Arquivo/2024 is missing because only the root is listed, and leia-me.txt because it is no
  // folder.
  EXPECT_EQ(*pastas, (std::vector<PastaDrive>{{"Arquivo", "Arquivo", false},
                                              {"Clientes", "Clientes", true}}));
}

TEST_F(DriveAppTest, FolderListFailsWithItsTexts) {
  EXPECT_EQ(rodar(drive_pastas(app_)).error(), "Este computador ainda não foi pareado.");

  // Online, with the change feed's first pass behind it, then the service
  // stops answering listings.
  app_.definir_token(TOKEN);
  ASSERT_TRUE(garantir_drive(app_));
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() == 1; }));
  servico_->falhar("GET", drive_api_->pattern("tree"), {.status = 500});
  auto r = rodar(drive_pastas(app_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não consegui listar as pastas: ")) << r.error();
  // The refused listing has also put the engine offline.
  EXPECT_FALSE(motor()->is_online());
}

TEST_F(DriveAppTest, MountCommandRepliesAndLeavesTheStateConsistent) {
  app_.definir_token(TOKEN);
  montador_->falhar_com("local WebDAV server could not start on 127.0.0.1:17818: Address in use");
  auto falhou = rodar(drive_montar(app_));
  const std::string texto =
      "Não consegui montar o Drive: local WebDAV server could not start on 127.0.0.1:17818: "
      "Address in use";
  // The same text must reach the reply, the stored state and one notification.
  EXPECT_EQ(falhou.error(), texto);
  EXPECT_EQ(drive_estado(app_).erro, texto);
  EXPECT_EQ(notificacoes(), std::vector<std::string>{texto});

  montador_->falhar_com(std::nullopt);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  auto s = drive_estado(app_);
  EXPECT_TRUE(s.montado);
  EXPECT_FALSE(s.montando);
  EXPECT_EQ(s.erro, std::nullopt);
  // Mounted already: success at once, nothing asked of the redirector.
  ASSERT_TRUE(rodar(drive_montar(app_)));
  // One failed and one successful attempt; the third command returned before it reached the
  // mounter.
  EXPECT_EQ(montador_->contar("montar"), 2);
  // Still the notification of the failure: neither success added one.
  EXPECT_EQ(notificacoes().size(), 1u);
}

TEST_F(DriveAppTest, SecondMountWhileOneRunsIsRefusedQuietly) {
  app_.definir_token(TOKEN);
  (void)estado().erro.trocar(std::string("erro anterior"));
  // The closed gate holds the first mount inside the mounter. Waiting until one caller stands at
  // it guarantees that the second command meets a mount in progress.
  montador_->montar_portao.fechar();
  auto primeira = app_.runtime().iniciar(drive_montar(app_));
  ASSERT_TRUE(esperar([&] { return montador_->montar_portao.esperando() == 1; }));
  EXPECT_TRUE(drive_estado(app_).montando);
  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);

  EXPECT_EQ(rodar(drive_montar(app_)).error(), "O Drive já está sendo montado.");
  // The refusal leaves the earlier error in place, so it cannot hide the outcome of the mount
  // still running.
  EXPECT_EQ(drive_estado(app_).erro, "erro anterior");
  EXPECT_TRUE(notificacoes().empty());
  // The one text dates from the registration; the refused command did not write to the item.
  EXPECT_EQ(item->textos().size(), 1u);

  montador_->montar_portao.abrir();
  EXPECT_TRUE(primeira.get());
  // The first mount, once let through, succeeds and clears the old error.
  EXPECT_EQ(drive_estado(app_).erro, std::nullopt);
}

TEST_F(DriveAppTest, UnmountCommandRepliesAndAlwaysEndsUnmounted) {
  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);
  EXPECT_TRUE(rodar(drive_desmontar(app_)));
  // One text comes from the registration and one from the unmount, which refreshes the item even
  // with nothing mounted and without calling the mounter.
  EXPECT_EQ(item->textos(), (std::vector<std::string>{"Montar Drive", "Montar Drive"}));
  EXPECT_EQ(montador_->contar("desmontar"), 0);

  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  // The mapping cannot be removed, yet the state must end unmounted while the reply still carries
  // the error.
  montador_->desmapear_falha("net use /delete failed: System error 5");
  EXPECT_EQ(rodar(drive_desmontar(app_)).error(), "net use /delete failed: System error 5");
  EXPECT_FALSE(drive_estado(app_).montado);
  EXPECT_EQ(item->texto(), "Montar Drive");
}

TEST_F(DriveAppTest, TrayOpenMountsFirstAndOpensNothingWhenTheMountFails) {
  montador_->falhar_com("falhou");
  app_.definir_token(TOKEN);
  // The tray command returns nothing, so the notification is where the user learns of the failure.
  rodar(abrir_drive_da_bandeja(app_));
  EXPECT_TRUE(app_.aberturas().empty());
  EXPECT_EQ(notificacoes(), std::vector<std::string>{"Não consegui montar o Drive: falhou"});

  montador_->falhar_com(std::nullopt);
  rodar(abrir_drive_da_bandeja(app_));
  EXPECT_EQ(app_.aberturas(), std::vector<std::string>{"/montado/J:"});
}

}  // namespace
}  // namespace lexoria::drive::teste
