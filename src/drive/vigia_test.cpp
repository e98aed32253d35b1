/*
 * Runs the watcher against a fake mounter and a clock moved by the test, to check how it reacts to
 * a revoked pairing, an outage, a dead server and a dead mount. Most tests mount the Drive, start
 * verificar_servidor_webdav, advance it with tick() and then count the mounter's calls and the
 * notifications. The watcher only reads the engine's flags, so a test must wait for the engine to
 * notice a change before it ticks. Health checks fall on ticks 5, 10 and so on, counted from the
 * watcher's start.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

// Holds the end state that both ways into a revocation must reach: the watcher's tick and a direct
// call to drive_revogado.
class Revogacao : public DriveAppTest {
 protected:
  const std::vector<std::string> aviso{
      "O pareamento deste computador foi revogado. Pareie de novo para voltar a usar o Drive."};

  // Revoked: flagged, unmounted once, the engine gone, the user told once.
  void conferir_revogado() {
    auto s = drive_estado(app_);
    EXPECT_TRUE(s.revogado);
    EXPECT_FALSE(s.montado);
    EXPECT_FALSE(motor());
    EXPECT_EQ(montador_->contar("desmontar"), 1);
    EXPECT_EQ(notificacoes(), aviso);
  }
};

TEST_F(Revogacao, WatcherHandlesARevokedPairingOnceWithOneNotification) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  iniciar_tarefa(app_, verificar_servidor_webdav(app_));
  tick();
  EXPECT_FALSE(drive_estado(app_).revogado);

  drive_api_->revoke();
  // The sync pass is what lets the engine meet the refusal. The tick must come after the wait
  // below, or the watcher would still read a valid pairing.
  ciclo_de_sync();
  ASSERT_TRUE(esperar([&] { return motor()->is_revoked(); }));
  tick();
  conferir_revogado();

  // The flag stays; later ticks handle nothing again.
  for (int i = 0; i < 6; ++i) tick();
  // These ticks run from 3 to 8, so a health check falls among them; it finds no mount in the slot
  // and returns.
  EXPECT_EQ(notificacoes(), aviso);
  EXPECT_EQ(montador_->contar("desmontar"), 1);
}

TEST_F(Revogacao, ATokenRefusedToTheWorkLoopRevokesAtOnce) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  // The Drive's own API has not refused anything yet.
  rodar(drive_revogado(app_));
  conferir_revogado();
  // The flag is already set, so this call returns before it touches the engine, the mount or the
  // notifications.
  rodar(drive_revogado(app_));
  EXPECT_EQ(notificacoes(), aviso);
}

TEST_F(DriveAppTest, AnOutageMakesTheMountReadOnlyAndIsToldOnce) {
  app_.definir_token(TOKEN);
  // The test makes nine ticks, and the fifth sends a real PROPFIND to the mount's port. Without a
  // server to answer it, the watcher would remount in the middle of the outage.
  montador_->com_servidor(true);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  iniciar_tarefa(app_, verificar_servidor_webdav(app_));
  tick();
  EXPECT_EQ(montador_->contar("somente_leitura"), 0);
  const std::vector<std::string> aviso{"Montado, sem conexão: só as pastas offline abrem."};

  // The second round shows that the notice is given once for each outage, not once for the
  // watcher's whole life.
  for (int outage = 1; outage <= 2; ++outage) {
    for (const char* rota : {"changes", "tree", "resolve"})
      servico_->falhar("GET", drive_api_->pattern(rota), {.status = 500});
    ciclo_de_sync();
    ASSERT_TRUE(esperar([&] { return !motor()->is_online(); }));
    // The first tick changes the mode and notifies. The other two see the same state with no
    // change pending, so the counts grow by one per outage.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(montador_->contar("somente_leitura"), outage);
    EXPECT_EQ(notificacoes().size(), static_cast<std::size_t>(outage));
    EXPECT_EQ(notificacoes().back(), aviso.front());
    EXPECT_FALSE(drive_estado(app_).online);

    servico_->limpar_falhas();
    ciclo_de_sync();
    ASSERT_TRUE(esperar([&] { return motor()->is_online(); }));
    tick();
    // Coming back switches the mode again but tells the user nothing, which is why the second
    // outage expects exactly two notifications.
    EXPECT_EQ(montador_->contar("leitura_e_escrita"), outage);
  }
  EXPECT_TRUE(drive_estado(app_).montado);
}

// Another program on the port: it answers every request with 200 and an
// empty body.
class OutroPrograma {
 public:
  explicit OutroPrograma(std::uint16_t porta) : porta_(porta), aceitador_(io_) {
    const tcp::endpoint fim(boost::asio::ip::make_address("127.0.0.1"), porta);
    aceitador_.open(fim.protocol());
    // The stopped server's closed connections still hold the port.
    aceitador_.set_option(tcp::acceptor::reuse_address(true));
    aceitador_.bind(fim);
    aceitador_.listen();
    thread_ = std::thread([this] {
      while (!parar_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        aceitador_.accept(socket, ec);
        if (ec) return;
        // The request is not parsed; one read is enough before the fixed reply.
        char pedido[4096];
        (void)socket.read_some(boost::asio::buffer(pedido), ec);
        const std::string_view resposta =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(resposta), ec);
      }
    });
  }
  ~OutroPrograma() {
    // Set before the connection below, so that the loop ends after serving it instead of blocking
    // in accept again.
    parar_ = true;
    // Wakes the blocked accept.
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), porta_}, ec);
    // Closing gives the thread's read an end of file. An open, silent socket would leave it
    // waiting and the join would hang.
    s.close(ec);
    thread_.join();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  const std::uint16_t porta_;
  // Declared before the acceptor, which is built on it and so has to be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor aceitador_;
  std::atomic<bool> parar_{false};
  std::thread thread_;
};

struct CasoServidor {
  const char* nome;
  // False leaves the port closed, so the probe gets no reply; true makes it get a 200, which must
  // count as dead too.
  bool outro_programa_na_porta;
};

class WatcherServerTest : public DriveAppTest,
                          public ::testing::WithParamInterface<CasoServidor> {};

TEST_P(WatcherServerTest, ADeadServerIsSeenOnTheFifthTickAndMountedAgain) {
  montador_->com_servidor(true);
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  iniciar_tarefa(app_, verificar_servidor_webdav(app_));
  // A healthy server passes its checks.
  for (int i = 0; i < 5; ++i) tick();
  ASSERT_EQ(montador_->contar("montar"), 1);

  auto antiga = std::static_pointer_cast<MontagemFalsa>(estado().montagem.copiar());
  const auto porta = antiga->porta();
  antiga->servidor->stop();
  std::unique_ptr<OutroPrograma> intruso;
  if (GetParam().outro_programa_na_porta) {
    // Another program answers HTTP on the port; only our server answers 207
    // on our prefix.
    intruso = std::make_unique<OutroPrograma>(porta);
  }
  // Lets go of the test's reference, so that it does not keep the old mount alive while the
  // watcher takes it apart.
  antiga.reset();
  // Ticks 6 to 9 do not check the server; the next one is the tenth and does.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(montador_->contar("desmontar"), 0);
  tick();
  auto chamadas = montador_->chamadas();
  ASSERT_EQ(chamadas.size(), 6u);
  // The order matters as well as the count: the old mount is removed, identified by its port,
  // before the new one is made.
  EXPECT_EQ(chamadas[2].tipo, "desmontar");
  EXPECT_EQ(chamadas[2].porta, porta);
  EXPECT_EQ(chamadas[4].tipo, "montar");
  EXPECT_EQ(chamadas[5].tipo, "montado");
  EXPECT_TRUE(drive_estado(app_).montado);
  EXPECT_TRUE(notificacoes().empty());
}

INSTANTIATE_TEST_SUITE_P(Casos, WatcherServerTest,
                         ::testing::Values(CasoServidor{"parado", false},
                                           CasoServidor{"porta_de_outro", true}),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST_F(DriveAppTest, AFailedRemountIsNotifiedAndLaterTicksSkipTheCheck) {
  montador_->com_servidor(true);
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  iniciar_tarefa(app_, verificar_servidor_webdav(app_));
  std::static_pointer_cast<MontagemFalsa>(estado().montagem.copiar())->servidor->stop();
  // Set after the first mount has succeeded, so that the remount is what fails.
  montador_->falhar_com("server bind failed");
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(notificacoes(), std::vector<std::string>{"Não consegui montar o Drive: server bind failed"});
  EXPECT_FALSE(drive_estado(app_).montado);
  for (int i = 0; i < 5; ++i) tick();
  // The dead mount left the slot before the remount failed, so the check on tick 10 has nothing to
  // look at. The two calls are the first mount and the failed remount.
  EXPECT_EQ(montador_->contar("montar"), 2);
}

TEST_F(DriveAppTest, ADeadMountIsMountedAgainButAUsersUnmountDuringTheCheckStays) {
  montador_->com_servidor(true);
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  iniciar_tarefa(app_, verificar_servidor_webdav(app_));
  // The server answers but the mount itself does not (a dead rclone).
  montador_->viva_responde(false);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(montador_->contar("desmontar"), 1);
  EXPECT_EQ(montador_->contar("montado"), 2);
  EXPECT_TRUE(drive_estado(app_).montado);

  // The next check finds it dead too, and the user unmounts while it looks.
  montador_->viva_portao.fechar();
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 1; }));
  // The tenth tick is stepped by hand: its check stops at the closed gate, and the watcher does
  // not sleep again until the gate opens.
  tempo_.avancar(5s);
  ASSERT_TRUE(esperar([&] { return montador_->viva_portao.esperando() == 1; }));
  // This can finish while the check is still waiting, because the watcher enters the queue only
  // after the check has returned.
  ASSERT_TRUE(rodar(drive_desmontar(app_)));
  montador_->viva_portao.abrir();
  ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 1; }));
  // The check reports a dead mount, but the slot no longer holds the one it looked at, so the
  // watcher gives up. The two calls are the first mount and the earlier remount.
  EXPECT_EQ(montador_->contar("montar"), 2) << "the watcher undid the user's unmount";
  EXPECT_FALSE(drive_estado(app_).montado);
}

}  // namespace
}  // namespace lexoria::drive::teste
