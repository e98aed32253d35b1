#include <sqlite3.h>

#include "base/json_writer.h"
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

TEST_F(DriveAppTest, StatusBeforePairingIsTheDefaultsInTheFrontEndsKeyOrder) {
  EXPECT_EQ(base::escrever_json(drive_estado(app_)),
            R"({"pareado":false,"montado":false,"montando":false,"revogado":false,)"
            R"("ponto_de_montagem":"J:","auto_montar":true,"online":true,"fase":"",)"
            R"("detalhe":"","feito":0,"total":0,"ultima_sync":"","uso_offline":"",)"
            R"("fixadas":[],"erro":null})");
}

TEST_F(DriveAppTest, StatusReadsTheTokenThroughTheShellOnEveryReply) {
  EXPECT_FALSE(drive_estado(app_).pareado);
  app_.definir_token(TOKEN);
  EXPECT_TRUE(drive_estado(app_).pareado);
  app_.definir_token(std::nullopt);
  EXPECT_FALSE(drive_estado(app_).pareado);
  // Reading the status never builds the engine.
  app_.definir_token(TOKEN);
  (void)drive_estado(app_);
  EXPECT_FALSE(motor());
  EXPECT_FALSE(fs::exists(pasta_cache(TOKEN)));
}

TEST_F(DriveAppTest, StatusAfterAMountWithoutTokenHoldsTheUnwrappedError) {
  auto montado = rodar(drive_montar(app_));
  ASSERT_FALSE(montado);
  EXPECT_EQ(montado.error(), "Este computador ainda não foi pareado.");
  auto s = drive_estado(app_);
  EXPECT_EQ(s.erro, "Este computador ainda não foi pareado.");
  EXPECT_FALSE(s.montado);
  EXPECT_FALSE(s.montando);
  EXPECT_EQ(notificacoes(), std::vector<std::string>{"Este computador ainda não foi pareado."});
}

TEST_F(DriveAppTest, StatusWithAnEngineShowsItsSyncStateUsageAndPinsInOrder) {
  app_.definir_token(TOKEN);
  // The change feed fails, so nothing gets synchronised.
  servico_->falhar("GET", drive_api_->pattern("changes"), {.status = 500});
  ASSERT_TRUE(garantir_drive(app_));
  ASSERT_TRUE(esperar([&] { return drive_estado(app_).fase == "error"; }));
  auto s = drive_estado(app_);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.ultima_sync, "Ainda não sincronizado");
  EXPECT_EQ(s.uso_offline, "Nada offline ainda");
  EXPECT_TRUE(s.fixadas.empty());

  ASSERT_TRUE(motor()->store().pin("Clientes"));
  ASSERT_TRUE(motor()->store().pin("Arquivo/2024"));
  EXPECT_EQ(drive_estado(app_).fixadas, (std::vector<std::string>{"Clientes", "Arquivo/2024"}));
}

TEST_F(DriveAppTest, StatusSurvivesAPinQueryThatFails) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(garantir_drive(app_));
  ASSERT_TRUE(motor()->store().pin("Clientes"));
  // The database loses its pins table under the engine's feet.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((pasta_cache(TOKEN) / "drive.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE pinned_paths", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = drive_estado(app_);
  EXPECT_TRUE(s.fixadas.empty());
  EXPECT_TRUE(s.pareado);
}

TEST_F(DriveAppTest, TrayItemFollowsTheMountFromItsRegistrationOn) {
  atualizar_item_bandeja(app_);  // nothing registered yet: nothing happens

  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);
  EXPECT_EQ(item->textos(), std::vector<std::string>{"Montar Drive"});

  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  EXPECT_EQ(item->texto(), "Desmontar Drive");
  ASSERT_TRUE(rodar(drive_desmontar(app_)));
  EXPECT_EQ(item->texto(), "Montar Drive");

  // An item registered while mounted reads "Desmontar Drive" at once.
  ASSERT_TRUE(rodar(drive_montar(app_)));
  auto outro = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, outro);
  EXPECT_EQ(outro->textos(), std::vector<std::string>{"Desmontar Drive"});
}

}  // namespace
}  // namespace lexoria::drive::teste
