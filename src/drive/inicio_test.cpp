#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

struct CasoInicio {
  const char* nome;
  bool pareado;
  bool auto_mount;
  std::vector<bool> inicio_com_sistema;
  int montagens;
};

class StartUpTest : public DriveAppTest, public ::testing::WithParamInterface<CasoInicio> {};

TEST_P(StartUpTest, LoadsTheConfigOnceThenAutoMountsOnlyWhenPairedAndAsked) {
  const auto& caso = GetParam();
  salvar_config({.mount_point = "K:", .webdav_port = 18000, .auto_mount = caso.auto_mount});
  if (caso.pareado) app_.definir_token(TOKEN);
  iniciar_drive(app_, caso.pareado);
  // The file is read once: a later change on disk is not seen.
  salvar_config({.mount_point = "L:", .webdav_port = 18001, .auto_mount = caso.auto_mount});

  // The watcher sleeps whatever the case.
  ASSERT_TRUE(esperar([&] {
    return tempo_.dormindo() >= 1 && montador_->contar("montado") == caso.montagens;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app_.inicio_com_sistema(), caso.inicio_com_sistema);
  EXPECT_EQ(montador_->contar("montar"), caso.montagens);
  auto s = drive_estado(app_);
  EXPECT_EQ(s.ponto_de_montagem, "K:");
  EXPECT_EQ(s.auto_montar, caso.auto_mount);
  if (caso.montagens) {
    EXPECT_EQ(montador_->chamadas()[0].ponto, "K:");
    EXPECT_EQ(montador_->chamadas()[0].porta, 18000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Casos, StartUpTest,
    ::testing::Values(CasoInicio{"nao_pareado", false, true, {}, 0},
                      CasoInicio{"pareado_sem_auto", true, false, {false}, 0},
                      CasoInicio{"pareado_com_auto", true, true, {true}, 1}),
    [](const auto& info) { return std::string(info.param.nome); });

TEST_F(DriveAppTest, FailingLaunchAtLoginDoesNotStopTheStart) {
  app_.definir_token(TOKEN);
  app_.falhar_inicio_com_sistema("sem permissão");
  iniciar_drive(app_, true);
  ASSERT_TRUE(esperar([&] { return montador_->contar("montado") == 1; }));
}

// Re-pairing: the old engine stops and leaves its slot; its cache folder goes
// only once nothing holds that engine any more.
TEST_F(DriveAppTest, RepairingWithAutoMountRemountsOnTheNewTokensEngine) {
  app_.definir_token(TOKEN);
  iniciar_drive(app_, true);
  ASSERT_TRUE(esperar([&] { return montador_->contar("montado") == 1; }));
  // The old loop has made its first pass and sleeps with its copy.
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() == 1; }));
  const auto antiga = pasta_cache(TOKEN);
  (void)estado().revogado.exchange(true);

  app_.definir_token(TOKEN_NOVO);
  reiniciar_drive(app_);
  EXPECT_FALSE(drive_estado(app_).revogado);
  ASSERT_TRUE(esperar([&] { return montador_->contar("montado") == 2; }));
  auto chamadas = montador_->chamadas();
  EXPECT_EQ(chamadas[2].tipo, "desmontar");
  EXPECT_EQ(chamadas[4].token, TOKEN_NOVO);
  EXPECT_EQ(app_.inicio_com_sistema(), (std::vector<bool>{true, true}));
  EXPECT_EQ(motor()->cache_folder(), pasta_cache(TOKEN_NOVO));

  // The old loop still holds its copy: the folder stays until it ends.
  EXPECT_TRUE(fs::exists(antiga));
  ciclo_de_sync(2);
  ASSERT_TRUE(esperar([&] { return !fs::exists(antiga); }));
  EXPECT_TRUE(fs::exists(pasta_cache(TOKEN_NOVO) / "drive.db"));
}

TEST_F(DriveAppTest, RepairingWithoutAutoMountNeverPrunesTheMountedEnginesFolder) {
  salvar_config({.mount_point = "J:", .webdav_port = 17818, .auto_mount = false});
  app_.definir_token(TOKEN);
  iniciar_drive(app_, true);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() == 1; }));
  const auto antiga = pasta_cache(TOKEN);

  app_.definir_token(TOKEN_NOVO);
  reiniciar_drive(app_);
  EXPECT_FALSE(motor());
  EXPECT_TRUE(drive_estado(app_).montado);  // the mount stays, on the old engine
  EXPECT_EQ(app_.inicio_com_sistema(), (std::vector<bool>{false, false}));

  // The next caller builds the new engine; the old one is still in use.
  ASSERT_TRUE(rodar(drive_pastas(app_)));
  EXPECT_EQ(motor()->api().token(), TOKEN_NOVO);
  ciclo_de_sync(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(antiga / "drive.db"));

  // Unmounted, the old engine's last copy goes, and its folder with it.
  ASSERT_TRUE(rodar(drive_desmontar(app_)));
  ASSERT_TRUE(esperar([&] { return !fs::exists(antiga); }));
  EXPECT_TRUE(fs::exists(pasta_cache(TOKEN_NOVO) / "drive.db"));
}

}  // namespace
}  // namespace lexoria::drive::teste
