/*
 * Tests how the Drive engine is obtained for the current token and what happens to the cache
 * folders of other accounts. The tests set or clear the token on the fixture's app, then ask for
 * the engine directly or through drive_pastas, and compare the result with what is left on disk.
 * Folders and files written before the call play the part of earlier accounts, so they must be in
 * place first: the prune happens during that call.
 */
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

using drive_core::testing::read_file;
using drive_core::testing::write_file;

TEST_F(DriveAppTest, EngineIsBuiltOnAFolderOfItsTokenAndPrunesTheOthers) {
  // A cache folder that does not belong to TOKEN. The loose file beside it has to survive, because
  // only folders are pruned.
  const auto outra = pasta_drive() / "cache" / "00000000deadbeef";
  write_file(outra / "drive.db", "old");
  write_file(pasta_drive() / "cache" / "nota.txt", "a file in the cache root stays");

  app_.definir_token(TOKEN);
  auto motor = garantir_drive(app_);
  ASSERT_TRUE(motor) << motor.error();
  EXPECT_EQ(motor->cache_folder(), pasta_cache(TOKEN));
  EXPECT_EQ(motor->api().token(), TOKEN);
  EXPECT_EQ(motor->api().base_url(), drive_api_->base_url());
  EXPECT_TRUE(fs::exists(pasta_cache(TOKEN) / "drive.db"));
  EXPECT_FALSE(fs::exists(outra));
  EXPECT_EQ(read_file(pasta_drive() / "cache" / "nota.txt"), "a file in the cache root stays");
}

TEST_F(DriveAppTest, AnOldAccountsUnsentFilesAreKeptAndToldBeforeItsFolderGoes) {
  // What an unmount of the old account could not upload: rclone's copy and
  // its "dirty" record.
  const auto antiga = pasta_cache(TOKEN) / "mount-cache";
  write_file(antiga / "vfs" / "lexoria" / "Documentos" / "ata.txt", "não enviado");
  write_file(antiga / "vfsMeta" / "lexoria" / "Documentos" / "ata.txt", "{\n\t\"Dirty\": true\n}");
  // Not dirty, so the service already has it: this copy goes with its folder, and the notification
  // below names one path only.
  write_file(antiga / "vfs" / "lexoria" / "enviado.txt", "já no serviço");
  write_file(antiga / "vfsMeta" / "lexoria" / "enviado.txt", "{\n\t\"Dirty\": false\n}");

  // The new token makes the first folder an old account's. No engine was ever built on it, so
  // nothing alive delays the prune, and it is done when garantir_drive returns.
  app_.definir_token(TOKEN_NOVO);
  auto motor = garantir_drive(app_);
  ASSERT_TRUE(motor) << motor.error();
  EXPECT_FALSE(fs::exists(pasta_cache(TOKEN)));
  // The kept path is the old folder's name plus the path inside the remote, without "vfs/lexoria".
  // The folder name keeps equal paths of two accounts apart.
  const auto guardado = pasta_drive() / "nao-enviados" / pasta_cache(TOKEN).filename() /
                        "Documentos" / "ata.txt";
  EXPECT_EQ(read_file(guardado), "não enviado");
  EXPECT_EQ(fs::status(guardado).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(notificacoes(),
            std::vector<std::string>{fmt::format(
                "Um arquivo salvo antes do novo pareamento não chegou ao Lexoria Drive e foi guardado em {}.",
                guardado.string())});
  // The new account's folder and database are this user's only.
  EXPECT_EQ(fs::status(pasta_cache(TOKEN_NOVO)).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(pasta_drive()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(pasta_cache(TOKEN_NOVO) / "drive.db").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DriveAppTest, EngineInTheSlotIsReturnedWithoutReadingTheToken) {
  app_.definir_token(TOKEN);
  auto primeiro = garantir_drive(app_);
  ASSERT_TRUE(primeiro);
  // Building an engine without a token fails, so a success from here on can only come from the
  // slot.
  app_.definir_token(std::nullopt);
  auto segundo = garantir_drive(app_);
  ASSERT_TRUE(segundo);
  // Equal addresses show that both results share one store, not two stores opened on the same
  // database.
  EXPECT_EQ(&primeiro->store(), &segundo->store());
}

TEST_F(DriveAppTest, EngineFailuresCreateNothing) {
  write_file(pasta_drive() / "cache" / "00000000deadbeef" / "drive.db", "old");
  auto sem_token = garantir_drive(app_);
  ASSERT_FALSE(sem_token);
  EXPECT_EQ(sem_token.error(), "Este computador ainda não foi pareado.");
  // Without a token no folder counts as the current one, so a failed call must leave the old ones
  // alone.
  EXPECT_TRUE(fs::exists(pasta_drive() / "cache" / "00000000deadbeef"));

  // A file where the account's folder should be: the store cannot open.
  app_.definir_token(TOKEN);
  write_file(pasta_cache(TOKEN), "not a folder");
  auto sem_cache = garantir_drive(app_);
  ASSERT_FALSE(sem_cache);
  EXPECT_TRUE(sem_cache.error().starts_with("cache do Drive: ")) << sem_cache.error();
  // The failed build must not occupy the slot.
  EXPECT_FALSE(motor());
}

TEST_F(DriveAppTest, ConcurrentFirstCallersShareOneEngineAndOneSyncLoop) {
  app_.definir_token(TOKEN);
  drive_api_->put_folder("Clientes");
  // Started without waiting for one another, so all three can find the slot empty.
  auto a = app_.runtime().iniciar(drive_pastas(app_));
  auto b = app_.runtime().iniciar(drive_pastas(app_));
  auto c = app_.runtime().iniciar(drive_pastas(app_));
  for (auto* f : {&a, &b, &c}) {
    auto pastas = f->get();
    ASSERT_TRUE(pastas) << pastas.error();
    ASSERT_EQ(pastas->size(), 1u);
  }
  // One loop: one pass over the change feed, then it sleeps.
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() >= 1; }));
  // The wait above is met by the first sleeper; this pause gives a second loop, if there were one,
  // time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tempo_sync_.dormindo(), 1u);
  EXPECT_EQ(servico_->diario("GET", std::string(drive_api_->kPrefix) + "/changes").size(), 1u);
}

}  // namespace
}  // namespace lexoria::drive::teste
