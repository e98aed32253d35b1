/*
 * Runs mounts, unmounts, the exit and the auto-mount loop against a scripted mounter, then
 * compares the calls it recorded. A closed gate holds a mount or unmount halfway, so a second
 * operation can be started at a known point. Time is moved by hand: a test first waits until the
 * task sleeps and then advances the clock, or the step could come before the sleep began. Short
 * real pauses stand where something must not happen, since nothing signals an absence.
 */
#include "src/drive/drive_test_support.h"

namespace lexoria::drive::teste {
namespace {

// Keeps just the kinds, so the order can be compared without mount points, ports or times.
std::vector<std::string> tipos(const std::vector<MontadorFalso::Chamada>& chamadas) {
  std::vector<std::string> t;
  for (const auto& c : chamadas) t.push_back(c.tipo);
  return t;
}

TEST_F(DriveAppTest, AMountAskedDuringAnUnmountWaitsForItsEnd) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  montador_->desmontar_portao.fechar();
  auto desmontagem = app_.runtime().iniciar(drive_desmontar(app_));
  ASSERT_TRUE(esperar([&] { return montador_->desmontar_portao.esperando() == 1; }));

  // The unmount is still taking the mapping down: the new mount must not map
  // the same mount point before it is done.
  auto montagem = app_.runtime().iniciar(drive_montar(app_));
  // Gives a mount that ignored the queue time to show itself; the count of 1 below is the first
  // mount's.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(montador_->contar("montar"), 1);

  montador_->desmontar_portao.abrir();
  EXPECT_TRUE(desmontagem.get());
  EXPECT_TRUE(montagem.get());
  EXPECT_EQ(tipos(montador_->chamadas()),
            (std::vector<std::string>{"montar", "montado", "desmontar", "desmontado", "montar",
                                      "montado"}));
  EXPECT_TRUE(drive_estado(app_).montado);
}

TEST_F(DriveAppTest, AnUnmountAskedDuringAMountTakesThatMountDown) {
  app_.definir_token(TOKEN);
  montador_->montar_portao.fechar();
  auto montagem = app_.runtime().iniciar(drive_montar(app_));
  ASSERT_TRUE(esperar([&] { return montador_->montar_portao.esperando() == 1; }));
  // Asked while nothing is mounted yet: an unmount that looked at the state before its turn would
  // find nothing to do and leave the coming mount in place.
  auto desmontagem = app_.runtime().iniciar(drive_desmontar(app_));
  std::this_thread::sleep_for(50ms);
  montador_->montar_portao.abrir();
  EXPECT_TRUE(montagem.get());
  EXPECT_TRUE(desmontagem.get());
  EXPECT_EQ(tipos(montador_->chamadas()),
            (std::vector<std::string>{"montar", "montado", "desmontar", "desmontado"}));
  EXPECT_FALSE(drive_estado(app_).montado);
}

TEST_F(DriveAppTest, ExitStopsTheEngineAndReturnsAtItsLimitWhenTheUnmountHangs) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  montador_->desmontar_portao.fechar();
  auto saida = app_.runtime().iniciar(encerrar_drive(app_));
  // Both must hold before time moves: the unmount hangs at its gate, and the exit's limit is
  // already counting on the fake clock.
  ASSERT_TRUE(esperar([&] {
    return montador_->desmontar_portao.esperando() == 1 && tempo_.dormindo() == 1;
  }));
  EXPECT_TRUE(motor());  // stopped in place

  // At 9 s the exit still waits; one more second reaches its limit of 10 s, and it returns with
  // the unmount still hanging.
  tempo_.avancar(9s);
  EXPECT_EQ(saida.wait_for(50ms), std::future_status::timeout);
  tempo_.avancar(1s);
  EXPECT_EQ(saida.wait_for(5s), std::future_status::ready);
  // Half the exit's limit went to the server's thread, so the mapping's
  // removal still had its time.
  auto chamadas = montador_->chamadas();
  ASSERT_EQ(chamadas.back().tipo, "desmontar");
  EXPECT_EQ(chamadas.back().limite_join, 5s);
  EXPECT_FALSE(drive_estado(app_).montado);

  // Nothing mounts after the exit's unmount, whoever asks.
  montador_->desmontar_portao.abrir();
  // montar_na_vez refuses once the exit has begun, before it reaches the mounter, so the count
  // stays at the one mount made above.
  EXPECT_FALSE(rodar(drive_montar(app_)));
  EXPECT_EQ(montador_->contar("montar"), 1);
}

TEST_F(DriveAppTest, ExitWithoutAnEngineOnlyUnmounts) {
  // With no token and no mount, the exit must not build an engine merely to stop it.
  rodar(encerrar_drive(app_));
  EXPECT_FALSE(motor());
  EXPECT_TRUE(montador_->chamadas().empty());
}

TEST_F(DriveAppTest, ExitStopsTheEngineItHolds) {
  app_.definir_token(TOKEN);
  ASSERT_TRUE(garantir_drive(app_));
  // From here two copies keep the engine alive: the one in the slot and the one of the sleeping
  // sync loop.
  ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() == 1; }));
  rodar(encerrar_drive(app_));
  // The loop sees the stop at its next wake-up and lets its copy go.
  const auto pasta = pasta_cache(TOKEN);
  // Stopping does not free the engine, so its folder still counts as in use. It is released after
  // the slot is emptied and the woken loop drops the last copy.
  EXPECT_EQ(estado().motores_vivos->pastas_vivas(), std::vector<fs::path>{pasta});
  (void)estado().motor.trocar(std::nullopt);
  ciclo_de_sync();
  EXPECT_TRUE(esperar([&] { return estado().motores_vivos->pastas_vivas().empty(); }));
}

TEST_F(DriveAppTest, AutoMountTriesSixTimesTenSecondsApartAndNotifiesOnlyTheLast) {
  app_.definir_token(TOKEN);
  montador_->falhar_com("net use J: failed");
  iniciar_tarefa(app_, laco_de_montagem(app_));
  for (int n = 1; n <= 6; ++n) {
    // Waiting for the nth attempt and for the sleep after it makes each advance release exactly
    // one attempt.
    ASSERT_TRUE(esperar([&] { return montador_->contar("montar") == n && tempo_.dormindo() == 1; }));
    EXPECT_EQ(notificacoes().size(), n == 6 ? 1u : 0u);
    // The sixth failure is followed by a pause too, so the clock reaches 60 s although the last
    // attempt was at 50 s.
    tempo_.avancar(10s);
  }
  ASSERT_TRUE(esperar([&] { return base::detail::bloqueios_em_curso().load() == 0; }));
  std::this_thread::sleep_for(50ms);
  // Nobody sleeping means the loop has ended and no seventh attempt is pending.
  EXPECT_EQ(tempo_.dormindo(), 0u);
  std::vector<base::Duracao> quando;
  for (const auto& c : montador_->chamadas()) quando.push_back(c.quando);
  EXPECT_EQ(quando, (std::vector<base::Duracao>{0s, 10s, 20s, 30s, 40s, 50s}));
  EXPECT_EQ(notificacoes(), std::vector<std::string>{"Não consegui montar o Drive: net use J: failed"});
}

TEST_F(DriveAppTest, AutoMountEndsAtTheFirstSuccessOrAMountMadeMeanwhile) {
  app_.definir_token(TOKEN);
  montador_->falhar_com("ainda não");
  iniciar_tarefa(app_, laco_de_montagem(app_));
  ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 1; }));
  // The user mounts from the window during the pause.
  montador_->falhar_com(std::nullopt);
  ASSERT_TRUE(rodar(drive_montar(app_)));
  tempo_.avancar(10s);
  ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 0; }));
  std::this_thread::sleep_for(50ms);
  // One failed attempt by the loop and one mount by the user: on waking at 10 s the loop finds the
  // Drive mounted and adds none.
  EXPECT_EQ(montador_->contar("montar"), 2);
  EXPECT_TRUE(notificacoes().empty());
}

TEST_F(DriveAppTest, TrayToggleMountsOrUnmounts) {
  app_.definir_token(TOKEN);
  rodar(alternar_drive(app_));
  EXPECT_TRUE(drive_estado(app_).montado);
  rodar(alternar_drive(app_));
  EXPECT_FALSE(drive_estado(app_).montado);
  montador_->falhar_com("x");
  // After the second toggle the Drive is unmounted, so this one tries to mount, and its failure
  // must reach the user as a notification.
  rodar(alternar_drive(app_));
  EXPECT_EQ(notificacoes(), std::vector<std::string>{"Não consegui montar o Drive: x"});
}

}  // namespace
}  // namespace lexoria::drive::teste
