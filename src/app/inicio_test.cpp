/*
 * Checks setup, tray clicks and the exit sequence by the order in which they call the services.
 * The fixture replaces each service these tests reach with one that writes a line to a `Diario`,
 * and the token held by the fake application decides whether the computer counts as paired. Direct
 * calls appear in a fixed order, while lines from tasks on the runtime can land anywhere, so tests
 * wait for those with `esperar` and take them out before comparing the sequence.
 */
#include "src/app/inicio.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/aplicativo_falso.h"
#include "base/canal_unico.h"

namespace lexoria::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every service writes one line to a shared journal, so a test reads the
// order in which setup, the tray and the exit called them.
class Diario {
 public:
  void anotar(std::string s) {
    std::lock_guard t(mutex_);
    linhas_.push_back(std::move(s));
  }
  std::vector<std::string> linhas() const {
    std::lock_guard t(mutex_);
    return linhas_;
  }
  // Waits for a line written by a task on the runtime.
  bool esperar(const std::string& linha) const {
    // Polls 500 times with 10 ms between looks, about five seconds in all, and returns as soon as
    // the line appears. The lock is dropped before each sleep so that the writer can get in.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard t(mutex_);
        if (std::find(linhas_.begin(), linhas_.end(), linha) != linhas_.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> linhas_;
};

// `reler_token` stays empty, so setup falls back to `carregar_token` and the store never looks
// locked in these tests.
class Inicio : public ::testing::Test {
 protected:
  Inicio() {
    // Reads the fake's token, so `definir_token` before setup is enough to make a test paired.
    s.carregar_token = [this] {
      d.anotar("carregar_token");
      return app.carregar_token();
    };
    s.iniciar_drive = [this](Aplicativo&, bool pareado) {
      d.anotar(pareado ? "iniciar_drive pareado" : "iniciar_drive não pareado");
    };
    s.iniciar_motor = [this](Aplicativo&, std::string token) { d.anotar("iniciar_motor " + token); };
    s.laco_de_atualizacao = [this](Aplicativo&) -> base::Tarefa<void> {
      d.anotar("laco_de_atualizacao");
      co_return;
    };
    s.abrir_drive_da_bandeja = [this](Aplicativo&) -> base::Tarefa<void> {
      d.anotar("abrir_drive_da_bandeja");
      co_return;
    };
    s.alternar_drive = [this](Aplicativo&) -> base::Tarefa<void> {
      d.anotar("alternar_drive");
      co_return;
    };
    s.encerrar_drive = [this](Aplicativo&) -> base::Tarefa<void> {
      d.anotar("encerrar_drive");
      co_return;
    };
    s.matar_chromes_registrados = [this] { d.anotar("matar_chromes_registrados"); };
    casca.criar_bandeja = [this]() -> base::Resultado<void> {
      d.anotar("criar_bandeja");
      return {};
    };
    casca.janela_visivel = [this](bool v) { d.anotar(v ? "mostrar janela" : "ocultar janela"); };
  }

  // Declared first and so destroyed last, after the services and steps whose lambdas write into
  // it.
  Diario d;
  AplicativoFalso app;
  ServicosInicio s;
  PassosCasca casca;
};

TEST_F(Inicio, SemPareamentoMostraAJanelaENaoIniciaOMotor) {
  ASSERT_TRUE(configurar_aplicativo(app, s, casca).has_value());
  // The update loop is spawned on the runtime and may not have run when setup returns. Waiting for
  // its line guarantees that the `erase` below finds something to remove.
  ASSERT_TRUE(d.esperar("laco_de_atualizacao"));
  auto linhas = d.linhas();
  linhas.erase(std::find(linhas.begin(), linhas.end(), "laco_de_atualizacao"));
  EXPECT_THAT(linhas, ElementsAre("criar_bandeja", "carregar_token", "iniciar_drive não pareado",
                                  "mostrar janela"));
}

TEST_F(Inicio, PareadoNaoMostraJanelaEIniciaOMotorComOTokenLidoDeNovo) {
  app.definir_token("tok-1");
  ASSERT_TRUE(configurar_aplicativo(app, s, casca).has_value());
  ASSERT_TRUE(d.esperar("laco_de_atualizacao"));
  auto linhas = d.linhas();
  linhas.erase(std::find(linhas.begin(), linhas.end(), "laco_de_atualizacao"));
  // The second `carregar_token` is the fresh read made just before the work loop starts; the first
  // only decided the pairing.
  EXPECT_THAT(linhas, ElementsAre("criar_bandeja", "carregar_token", "iniciar_drive pareado",
                                  "ocultar janela", "carregar_token", "iniciar_motor tok-1"));
}

// Without a tray icon the window is the only way in: it shows even on a
// paired computer.
TEST_F(Inicio, SemBandejaPareadoMostraAJanela) {
  app.definir_token("tok-1");
  casca.sem_bandeja = true;
  ASSERT_TRUE(configurar_aplicativo(app, s, casca).has_value());
  ASSERT_TRUE(d.esperar("iniciar_motor tok-1"));
  EXPECT_TRUE(d.esperar("mostrar janela"));
}

// The first read gives `tok`, so setup takes the paired path; the second gives nothing, and
// `value_or` passes an empty string. The expected line therefore ends right after the space.
TEST_F(Inicio, TokenQueSomeEntreAsLeiturasIniciaOMotorComTextoVazio) {
  int leituras = 0;
  s.carregar_token = [&]() -> std::optional<std::string> {
    return ++leituras == 1 ? std::optional<std::string>("tok") : std::nullopt;
  };
  ASSERT_TRUE(configurar_aplicativo(app, s, casca).has_value());
  EXPECT_TRUE(d.esperar("iniciar_motor "));
}

TEST_F(Inicio, FalhaAoCriarABandejaFazOSetupFalharSemMaisNada) {
  casca.criar_bandeja = [] { return base::Resultado<void>(base::falha("sem bandeja")); };
  auto r = configurar_aplicativo(app, s, casca);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "sem bandeja");
  // Gives a wrongly spawned task time to write its line before the journal is checked. The
  // replaced `criar_bandeja` writes none itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.linhas().empty());
}

TEST_F(Inicio, ItensDaBandejaPorId) {
  tratar_menu_bandeja(app, s, "abrir");
  EXPECT_EQ(app.janela_mostrada(), 1);
  tratar_menu_bandeja(app, s, "drive_abrir");
  EXPECT_TRUE(d.esperar("abrir_drive_da_bandeja"));
  tratar_menu_bandeja(app, s, "drive_alternar");
  EXPECT_TRUE(d.esperar("alternar_drive"));
  // Ids are matched exactly, so other letter case, a trailing space or an unknown id must do
  // nothing. The two checks that follow would catch a stray exit or window.
  for (auto id : {"Sair", "SAIR", "", "abrir ", "outro"}) tratar_menu_bandeja(app, s, id);
  EXPECT_FALSE(app.codigo_saida().has_value());
  EXPECT_EQ(app.janela_mostrada(), 1);
  tratar_menu_bandeja(app, s, "sair");
  EXPECT_EQ(app.codigo_saida(), 0);
  // Only the two Drive actions write to the journal; `abrir` and `sair` act on the application
  // itself.
  EXPECT_EQ(d.linhas().size(), 2u);
}

// No polling is needed although the Drive's stop runs as a task: `executar_saida` blocks until
// that task signals its end, and only then kills the Chromes.
TEST_F(Inicio, SaidaParaODriveAntesDeMatarOsChromes) {
  EXPECT_TRUE(executar_saida(app, s, 5s));
  EXPECT_THAT(d.linhas(), ElementsAre("encerrar_drive", "matar_chromes_registrados"));
}

TEST_F(Inicio, SaidaNaoEsperaAlemDoLimiteQuandoODriveTrava) {
  auto [envio, recepcao] = base::canal_unico<std::monostate>();
  auto nunca = std::make_shared<base::RecepcaoUnica<std::monostate>>(std::move(recepcao));
  // Stands for a Drive that hangs: it records its start, then stays suspended until the test sends
  // on the channel.
  s.encerrar_drive = [this, nunca](Aplicativo&) -> base::Tarefa<void> {
    d.anotar("encerrar_drive");
    (void)co_await nunca->receber();
  };
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(executar_saida(app, s, 300ms));
  const auto passou = std::chrono::steady_clock::now() - inicio;
  // The lower bound shows that the full limit was granted to the Drive, the upper one that the
  // hang did not hold up the exit.
  EXPECT_GE(passou, 300ms);
  EXPECT_LT(passou, 3s);
  EXPECT_THAT(d.linhas(), ElementsAre("encerrar_drive", "matar_chromes_registrados"));
  s.encerrar_drive = nullptr;  // the hung task keeps its own copy of the body
  // Releases the suspended task so that it can run to its end.
  envio.enviar({});
}

}  // namespace
}  // namespace lexoria::app
