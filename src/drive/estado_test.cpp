/*
 * Checks the status reply, the locking behind it and the tray item against the fake shell and the
 * local service. The tests drive the public commands through app_, then compare the reply, the
 * notifications or the item's recorded texts. Engines run their real change-sync loop, so a state
 * that loop produces is awaited with esperar instead of being read once.
 */
#include <sqlite3.h>

#include <future>
#include <thread>

#include "base/json_writer.h"
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

TEST_F(DriveAppTest, StatusBeforePairingIsTheDefaultsInTheFrontEndsKeyOrder) {
  // Compares the whole text, so a renamed, added or reordered key fails as surely as a changed
  // default. An unset erro must appear as null, not be left out.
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
  // With a token present an engine could be built, so the empty slot and the absent cache folder
  // show that the status call did not build one.
  EXPECT_FALSE(motor());
  EXPECT_FALSE(fs::exists(pasta_cache(TOKEN)));
}

// A shell whose token store is slow: it waits at a gate, so a test can look
// at what the Drive lets others do meanwhile.
class AplicativoLento final : public app::Aplicativo {
 public:
  // Forwards to the fake shell it wraps, so both share one executor, one token and one list of
  // notifications. Only carregar_token differs, by waiting at the gate first.
  explicit AplicativoLento(app::AplicativoFalso& real) : real_(real) {}
  boost::asio::any_io_executor executor() override { return real_.executor(); }
  void notificar(std::string_view t, std::string_view c) override { real_.notificar(t, c); }
  base::Resultado<void> abrir_url(std::string_view u) override { return real_.abrir_url(u); }
  base::Resultado<void> abrir_pasta(const fs::path& p) override { return real_.abrir_pasta(p); }
  base::Resultado<void> ajustar_inicio_com_sistema(bool a) override {
    return real_.ajustar_inicio_com_sistema(a);
  }
  std::optional<std::string> carregar_token() override {
    portao.passar();
    return real_.carregar_token();
  }
  void mostrar_janela_principal() override {}
  void sair(int) override {}
  Portao portao;

 private:
  app::AplicativoFalso& real_;
};

TEST_F(DriveAppTest, StatusHoldsNoLockWhileItReadsTheToken) {
  AplicativoLento lento(app_);
  // Both shells now share one DriveState, but only calls through lento meet the gate. Commands
  // sent through app_ can therefore block only on something the stuck reader still holds.
  lento.gerenciar(app_.estado<DriveState>());
  app_.definir_token(TOKEN);
  ASSERT_TRUE(garantir_drive(app_));
  lento.portao.fechar();
  std::thread leitor([&] { (void)drive_estado(lento); });
  // One waiter at the gate means the reader is inside carregar_token, midway through its status
  // reply.
  ASSERT_TRUE(esperar([&] { return lento.portao.esperando() == 1; }));

  // Every field stays free to the others meanwhile.
  auto mexer = std::async(std::launch::async, [&] {
    EXPECT_TRUE(drive_auto_montar(app_, false));
    EXPECT_TRUE(rodar(drive_montar(app_)));
    EXPECT_TRUE(rodar(drive_desmontar(app_)));
    registrar_item_bandeja(app_, std::make_shared<app::ItemBandejaFalso>());
    (void)drive_estado(app_);
  });
  // A lock kept by the reader would show up here as a timeout after 10 seconds. EXPECT lets the
  // test go on after that, so the gate still opens and both threads can finish.
  EXPECT_EQ(mexer.wait_for(10s), std::future_status::ready);
  lento.portao.abrir();
  leitor.join();
}

// The same text has to reach three places: the command's answer, the erro field of the status and
// exactly one notification. The montando flag must also be false again after the failure.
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
  // The failure is scripted before this call because building the engine starts its change-sync
  // loop; a first cycle that succeeded would leave a sync time in ultima_sync.
  ASSERT_TRUE(garantir_drive(app_));
  // The loop runs on the app's executor, so the phase changes some time after garantir_drive
  // returns.
  ASSERT_TRUE(esperar([&] { return drive_estado(app_).fase == "error"; }));
  auto s = drive_estado(app_);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.ultima_sync, "Ainda não sincronizado");
  EXPECT_EQ(s.uso_offline, "Nada offline ainda");
  EXPECT_TRUE(s.fixadas.empty());

  // Pinned in reverse alphabetical order, so a reply sorted by name would fail the comparison
  // below.
  ASSERT_TRUE(motor()->store().pin("Clientes"));
  ASSERT_TRUE(motor()->store().pin("Arquivo/2024"));
  EXPECT_EQ(drive_estado(app_).fixadas, (std::vector<std::string>{"Clientes", "Arquivo/2024"}));
}

TEST_F(DriveAppTest, StatusSurvivesAPinQueryThatFails) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(garantir_drive(app_));
  // With one pin stored, an empty list later can only come from the failed query, not from a lack
  // of pins.
  ASSERT_TRUE(motor()->store().pin("Clientes"));
  // The database loses its pins table under the engine's feet.
  {
    sqlite3* db = nullptr;
    // A second connection to the same file, since the engine keeps its own open. The inner block
    // closes it before the status is read.
    ASSERT_EQ(sqlite3_open((pasta_cache(TOKEN) / "drive.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10'000);  // the change-sync loop may be writing
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE pinned_paths", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = drive_estado(app_);
  EXPECT_TRUE(s.fixadas.empty());
  // The rest of the reply must still be filled in: a failed pin query costs only the pin list.
  EXPECT_TRUE(s.pareado);
}

TEST_F(DriveAppTest, TrayItemFollowsTheMountFromItsRegistrationOn) {
  atualizar_item_bandeja(app_);  // nothing registered yet: nothing happens

  auto item = std::make_shared<app::ItemBandejaFalso>();
  registrar_item_bandeja(app_, item);
  // The list holds every text the item was given, so this also proves that registration sets it
  // exactly once.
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
  // A single entry shows that the item never read "Montar Drive" first, which comparing only its
  // latest text would miss.
  EXPECT_EQ(outro->textos(), std::vector<std::string>{"Desmontar Drive"});
}

}  // namespace
}  // namespace lexoria::drive::teste
