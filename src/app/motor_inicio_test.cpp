#include "src/app/motor_inicio.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "src/app/aplicativo_falso.h"
#include "src/app/pareamento.h"
#include "src/plataforma/cofre_falso.h"
#include "tests/support/pareamento_local.h"
#include "tests/support/servico_local.h"

namespace lexoria::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::RespostaLocal;

// Asks again about every 10 ms until the limit. The last call after the loop catches a condition
// that came true during the final sleep, and means `pronto` is asked at least once even with a
// limit of zero.
bool esperar(const std::function<bool()>& pronto, std::chrono::milliseconds limite = 10s) {
  for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;
       std::this_thread::sleep_for(10ms)) {
    if (pronto()) return true;
  }
  return pronto();
}

// With no known folder at all the result is a relative path, not a folder under the temporary
// directory.
TEST(PastaPerfisChrome, NaPastaDeDadosDoUsuarioNuncaNaTemporaria) {
  EXPECT_EQ(pasta_perfis_chrome(drive_core::FixedKnownFolders("/home/ana", "/home/ana/.local/share")),
            fs::path("/home/ana/.local/share/br.com.lexoria.helper/chrome-perfis"));
  EXPECT_EQ(pasta_perfis_chrome(drive_core::FixedKnownFolders(std::nullopt, std::nullopt)),
            fs::path(".lexoria-helper/chrome-perfis"));
}

// The real work loop against the stand-in, whose job pull refuses the token.
class MotorRevogado : public ::testing::Test {
 protected:
  void SetUp() override {
    // A loop left over from another test would make `iniciar` refuse to start, so the fixture
    // stops here instead.
    ASSERT_FALSE(jobs::MOTOR_INICIADO.load());
    auto s = teste::ServicoLocal::iniciar();
    ASSERT_TRUE(s);
    servico_ = std::move(*s);
    servico_->rota("POST", "/api/v1/agent/heartbeat",
                   [](const teste::PedidoRecebido&) { return RespostaLocal::json({{"ok", true}}); });
    servico_->rota("GET", "/api/v1/agent/jobs/next", [](const teste::PedidoRecebido&) {
      return RespostaLocal::json({{"message", "token revogado"}}, 401);
    });
    armazem_ = std::make_shared<ArmazemToken>(cofre_, plataforma::protecao_com_chave(dir_.path() / "chave"),
                                              dir_.path() / "home");
  }
  // The loop talks to `servico_` and uses `armazem_`, so it has to be over before the members are
  // destroyed.
  void TearDown() override { EXPECT_TRUE(esperar([] { return !jobs::MOTOR_INICIADO.load(); })); }

  jobs::OpcoesMotor opcoes() {
    jobs::OpcoesMotor o;
    o.base_api = servico_->url("/api/v1/agent");
    // Swallows what the loop prints, to keep it out of the test output.
    o.ambiente.imprimir = [](std::string_view) {};
    return o;
  }
  // Passes the same store the tests inspect, so a token the loop forgets is seen to vanish from
  // `armazem_`. False means a loop was already running.
  bool iniciar(std::string token) {
    return iniciar_motor(app_, std::move(token), armazem_, pastas_, opcoes());
  }
  // One entry for each job pull, in the order logged. A pull without the header gives an empty
  // text, so it still counts.
  std::vector<std::string> bearers_dos_jobs() {
    std::vector<std::string> v;
    for (const auto& p : servico_->diario("GET", "/api/v1/agent/jobs/next"))
      v.push_back(p.cabecalho("Authorization").value_or(""));
    return v;
  }

  // Declared first because `pastas_` takes its paths from it during construction; it is also
  // destroyed last.
  drive_core::testing::TempDir dir_{"motor-inicio-test"};
  drive_core::FixedKnownFolders pastas_{dir_.path() / "home", dir_.path() / "dados"};
  AplicativoFalso app_;
  std::unique_ptr<teste::ServicoLocal> servico_;
  std::shared_ptr<plataforma::CofreFalso> cofre_ = std::make_shared<plataforma::CofreFalso>();
  std::shared_ptr<ArmazemToken> armazem_;
};

TEST_F(MotorRevogado, EsqueceOTokenEUmNovoPareamentoIniciaOutroLaco) {
  // Stored before the start, so the later check for an empty store proves that something was
  // erased.
  ASSERT_TRUE(armazem_->salvar("token-a"));
  ASSERT_TRUE(iniciar("token-a"));

  // The revoked stop: the loop ends and the computer is no longer paired.
  ASSERT_TRUE(esperar([&] { return !jobs::MOTOR_INICIADO.load() && !armazem_->carregar(); }));
  const fs::path perfis = dir_.path() / "dados" / "br.com.lexoria.helper" / "chrome-perfis";
  struct stat st{};
  ASSERT_EQ(::stat(perfis.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so 0700 means the
  // owner alone, with no sticky or set-id bit.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Pairing again starts a new loop, on the new token.
  auto pareamento = teste::PareamentoLocal::instalar(*servico_);
  ServicosPareamento s;
  s.armazem = armazem_;
  s.base_api = servico_->url("/api/v1/agent");
  s.nome_do_computador = [] { return std::string("PC"); };
  // Runs on the blocking pool inside `parear`. The first loop has to be down by now, or this start
  // would return false.
  s.iniciar_motor = [&](Aplicativo& app, std::string token) {
    EXPECT_TRUE(iniciar_motor(app, std::move(token), armazem_, pastas_, opcoes()));
  };
  auto r = app_.runtime().bloquear_em(parear(app_, pareamento->novo_codigo(), s));
  ASSERT_TRUE(r) << r.error().mensagem();
  const std::string token_b = pareamento->pareados().at(0).device_token;
  // The second loop meets the same 401, so each loop pulls once: two entries in a log that is not
  // cleared between them.
  ASSERT_TRUE(esperar([&] { return bearers_dos_jobs().size() == 2; }));
  EXPECT_EQ(bearers_dos_jobs(), (std::vector<std::string>{"Bearer token-a", "Bearer " + token_b}));
}

TEST_F(MotorRevogado, SoUm401DaPuxadaApagaOTokenEAvisaODrive) {
  std::atomic<int> avisos{0};
  app_.gerenciar(std::make_shared<AvisoRevogacao>(AvisoRevogacao{[&](Aplicativo&) { ++avisos; }}));
  // Each of these stops the loop; only the refused token unpairs.
  for (int status : {400, 403, 404, 409, 413, 422, 401}) {
    SCOPED_TRACE(status);
    // Replaces the answer of the previous round before the new loop makes its pull.
    servico_->rota("GET", "/api/v1/agent/jobs/next", [status](const teste::PedidoRecebido&) {
      return RespostaLocal::json({{"message", "recusado"}}, status);
    });
    ASSERT_TRUE(armazem_->salvar("token-a"));
    ASSERT_TRUE(iniciar("token-a"));
    // The next round can start a loop only once this one has cleared the flag.
    ASSERT_TRUE(esperar([] { return !jobs::MOTOR_INICIADO.load(); }));
    if (status == 401) {
      // The store is read as soon as the notice is counted, so the token must be erased before the
      // notice goes out.
      ASSERT_TRUE(esperar([&] { return avisos.load() == 1; }));
      EXPECT_FALSE(armazem_->carregar());
    } else {
      // Something that must not happen cannot be polled for, so a fixed pause gives it time to
      // show.
      std::this_thread::sleep_for(100ms);  // a forgetting would run on the blocking pool
      EXPECT_EQ(armazem_->carregar(), "token-a");
      EXPECT_EQ(avisos.load(), 0);
    }
  }
}

TEST_F(MotorRevogado, PareamentoDuranteOLacoMantemONovoToken) {
  // The first job pull answers late, so a pairing lands while the loop runs.
  std::atomic<int> avisos{0};
  app_.gerenciar(std::make_shared<AvisoRevogacao>(AvisoRevogacao{[&](Aplicativo&) { ++avisos; }}));
  // Delays one answer by a second, after which the fixture's 401 arrives. That second is the
  // window in which the store changes from token-a to token-b.
  servico_->falhar("GET", "/api/v1/agent/jobs/next", {.atraso = 1s, .vezes = 1});
  ASSERT_TRUE(armazem_->salvar("token-a"));
  ASSERT_TRUE(iniciar("token-a"));
  // The refusal will be about token-a while the store holds token-b, so the loop may not erase
  // what it finds there.
  ASSERT_TRUE(armazem_->salvar("token-b"));
  EXPECT_FALSE(iniciar("token-b"));  // one loop at a time; the old one keeps its token

  ASSERT_TRUE(esperar([] { return !jobs::MOTOR_INICIADO.load(); }));
  std::this_thread::sleep_for(300ms);  // the forgetting runs on the blocking pool
  EXPECT_EQ(armazem_->carregar(), "token-b");
  // The rest of the program already runs on the new pairing.
  EXPECT_EQ(avisos.load(), 0);
  // A single pull also shows that the refused second start sent nothing with token-b.
  EXPECT_EQ(bearers_dos_jobs(), std::vector<std::string>{"Bearer token-a"});
}

}  // namespace
}  // namespace lexoria::app
