// The work loop in virtual time against the stand-in service: the HTTP calls
// are real, the job runner and the browser calls are scripted.
#include "src/jobs/laco.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/tempo_virtual.h"
#include "src/jobs/motor.h"
#include "src/navegador/processos.h"
#include "tests/support/agente_api.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using teste::AgenteApiLocal;
using teste::FalhaRota;
using teste::ServicoLocal;

// Records kills instead of killing.
class PlataformaQueAnota : public PlataformaProcessos {
 public:
  // Pids in the order they were killed, so a test can tell a killed browser from one that was
  // merely forgotten.
  std::vector<std::uint32_t> mortes;
  std::optional<std::string> listar_processos() override { return std::string(); }
  void matar_arvore(std::uint32_t pid, IdentidadeProcesso) override { mortes.push_back(pid); }
  IdentidadeProcesso identidade(std::uint32_t) override { return std::nullopt; }
  // Returns at once, so waits on processes cost the tests no real time.
  void esperar_ms(int) override {}
};

// Court and payload are fixed because the runner is scripted; tests tell jobs apart by id.
nlohmann::json job(std::int64_t id) {
  return {{"id", id}, {"tipo", "consulta"}, {"tribunal_codigo", "TJSP"}, {"payload", nullptr}};
}

ResultadoJob resultado_ok() {
  ResultadoJob r;
  r.ok = true;
  r.resultado = nlohmann::json::object();
  r.metricas.duracao_ms = 12;
  return r;
}

// Joins the loop to a local HTTP service and a virtual clock. Tests queue jobs or install route
// failures, start the loop, advance the clock, then compare the recorded lines, job ids and
// requests.
class LacoTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
    servico->exigir_token("tok");
    agente = AgenteApiLocal::instalar(*servico);
    // Installed before a test creates sessions, because the made-up pids must never reach a real
    // kill. The platform is set outside the fixture, so TearDown has to reset it.
    plataforma = std::make_shared<PlataformaQueAnota>();
    definir_plataforma_processos(plataforma);

    // Clock and sleeper are the same object, so a sleep in the loop moves the time that idle
    // sessions are measured with.
    ambiente.relogio = &tempo;
    ambiente.dormidor = &tempo;
    // Line and time are stored at the same index. Tests that clear the lines alone break that
    // pairing, so they must not compare times afterwards.
    ambiente.imprimir = [this](std::string_view linha) {
      linhas.push_back(std::string(linha));
      instantes.push_back(tempo.decorrido());
    };
    ambiente.executar = [this](const ApiAgente&, RegistroSessoes& registro,
                               const JobRemoto& j) -> base::Tarefa<SaidaJob> {
      // Recorded before the script runs, so a job whose script throws is still listed.
      jobs_rodados.push_back(j.id);
      if (ao_executar) co_return ao_executar(registro, j);
      co_return resultado_ok();
    };
    ambiente.navegar = [](SessaoChrome&, std::string) -> base::Tarefa<base::Resultado<void>> {
      co_return base::Resultado<void>{};
    };
    // The tab's target id selects the outcome: "quebrado" fails to close, anything else closes.
    // The attempt is recorded in both cases.
    ambiente.fechar = [this](SessaoChrome& s) -> base::Tarefa<base::Resultado<void>> {
      fechados.push_back(s.aba ? s.aba->id_alvo() : "?");
      if (s.aba && s.aba->id_alvo() == "quebrado") co_return base::falha("conexão caída");
      co_return base::Resultado<void>{};
    };
  }
  void TearDown() override {
    servico->parar();
    definir_plataforma_processos(nullptr);
  }

  // Only schedules the loop; nothing happens until the test drives the io context. The loop works
  // on its own copy of the environment, but the runner reads the script through the fixture, so a
  // test may change the script while the loop runs.
  void iniciar_laco() {
    asio::co_spawn(io,
                   [this]() -> base::Tarefa<void> {
                     co_await laco_de_trabalho(criar_cliente_jobs(agente->base_url(), "tok"),
                                               "/tmp/perfis", ambiente);
                     // Reached by a normal return alone; an exception would leave it false.
                     terminou = true;
                   },
                   asio::detached);
  }

  std::size_t pedidos(std::string_view metodo, std::string_view rota) const {
    return servico->diario(metodo, agente->padrao(rota)).size();
  }

  asio::io_context io;
  base::TempoVirtual tempo;
  std::unique_ptr<ServicoLocal> servico;
  std::shared_ptr<AgenteApiLocal> agente;
  std::shared_ptr<PlataformaQueAnota> plataforma;
  AmbienteLaco ambiente;
  // Per-test script for the runner; when empty, a job succeeds with the standard result.
  std::function<SaidaJob(RegistroSessoes&, const JobRemoto&)> ao_executar;
  std::vector<std::string> linhas;
  std::vector<base::Duracao> instantes;
  std::vector<std::int64_t> jobs_rodados;
  std::vector<std::string> fechados;
  bool terminou = false;
};

// The tab has a null first argument and serves only for its id. A session given a pid kills that
// process tree when destroyed with the pid still set, which is what the recording platform
// observes.
SessaoTribunal sessao_falsa(std::string id, std::optional<std::uint32_t> pid = std::nullopt) {
  SessaoTribunal s;
  s.chrome.aba = std::make_shared<Aba>(nullptr, std::move(id), "s");
  s.chrome.pid = pid;
  return s;
}

// The heartbeat is refused for the whole first part, with the very status that would end the loop
// if it came from the pull.
TEST_F(LacoTeste, HeartbeatQueFalhaNaoParaECiclosTem15s) {
  FalhaRota recusa;
  recusa.status = 401;
  recusa.corpo = "x";
  servico->falhar("POST", agente->padrao("heartbeat"), recusa);
  iniciar_laco();
  // 45 s covers the cycles at 0, 15, 30 and 45 s, hence four lines and four pulls.
  tempo.rodar_por(io, 45s);
  EXPECT_FALSE(terminou);
  ASSERT_EQ(linhas, std::vector<std::string>(4, "HTTP 401 — x"));
  EXPECT_EQ(instantes, (std::vector<base::Duracao>{0s, 15s, 30s, 45s}));
  EXPECT_EQ(pedidos("GET", "jobs/next"), 4u);

  // A job does not shorten the wait before the next pull.
  agente->enfileirar(job(1));
  agente->enfileirar(job(2));
  servico->limpar_falhas();
  // The cycles at 60 and 75 s take one job each, which brings the pulls from 4 to 6.
  tempo.rodar_por(io, 30s);
  EXPECT_EQ(jobs_rodados, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(agente->entregas().size(), 2u);
  EXPECT_EQ(pedidos("GET", "jobs/next"), 6u);
}

TEST_F(LacoTeste, ResultadoPendenteBloqueiaPuxadasAteSerEntregueOuRecusado) {
  FalhaRota fora;
  fora.status = 500;
  fora.corpo = "fora";
  fora.vezes = 3;  // the post and two re-sends
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), fora);
  agente->enfileirar(job(7));
  agente->enfileirar(job(8));
  iniciar_laco();

  tempo.rodar_por(io, 30s);  // cycles at 0, 15 and 30 s
  EXPECT_EQ(jobs_rodados, std::vector<std::int64_t>{7});
  // Job 7 came from the pull at 0 s; the cycles at 15 and 30 s stop after the failed re-send, so
  // job 8 stays queued.
  EXPECT_EQ(pedidos("GET", "jobs/next"), 1u);
  EXPECT_EQ(linhas, (std::vector<std::string>{"resultado do job 7 aguarda conexão: HTTP 500 — fora",
                                              "HTTP 500 — fora", "HTTP 500 — fora"}));

  // Delivered at 45 s: the same cycle pulls the next job.
  tempo.rodar_por(io, 15s);
  EXPECT_EQ(jobs_rodados, (std::vector<std::int64_t>{7, 8}));
  // Four tries of the same body; the service accepted each result once.
  const auto tentativas = servico->diario("POST", "/api/v1/agent/jobs/7/result");
  ASSERT_EQ(tentativas.size(), 4u);
  // Equal bodies show that the re-send uses the held result and does not run the job again.
  for (const auto& t : tentativas) EXPECT_EQ(t.corpo, tentativas[0].corpo);
  const auto entregas = agente->entregas();
  ASSERT_EQ(entregas.size(), 2u);
  EXPECT_EQ(entregas[0].id, "7");
  EXPECT_EQ(entregas[0].corpo, tentativas[0].corpo);
  EXPECT_EQ(entregas[1].id, "8");

  // A re-send refused for good is dropped, printed without the job id, and
  // the cycle goes on to pull.
  linhas.clear();
  FalhaRota uma;
  uma.status = 503;
  uma.corpo = "";
  uma.vezes = 1;
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), uma);
  agente->enfileirar(job(9));
  // The cycle at 60 s runs job 9, whose post meets the single 503 and lands in the slot.
  tempo.rodar_por(io, 15s);
  FalhaRota recusa;
  recusa.status = 422;
  recusa.corpo = "inválido";
  recusa.vezes = 1;
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), recusa);
  agente->enfileirar(job(10));
  // At 75 s the held result gets the 422 and is dropped, and the same cycle pulls and delivers job
  // 10.
  tempo.rodar_por(io, 15s);
  EXPECT_EQ(linhas, (std::vector<std::string>{"resultado do job 9 aguarda conexão: HTTP 503 — ",
                                              "HTTP 422 — inválido"}));
  EXPECT_EQ(jobs_rodados, (std::vector<std::int64_t>{7, 8, 9, 10}));
}

TEST_F(LacoTeste, ErroDoExecutorViraResultadoDeFalha) {
  ao_executar = [](RegistroSessoes&, const JobRemoto&) -> SaidaJob {
    // Longer than the 2000 characters expected in the posted error, so the test sees the cut; the
    // printed line keeps all 3000.
    return std::unexpected(std::string(3000, 'e'));
  };
  // A negative id must survive the trip through the result route's path unchanged.
  agente->enfileirar(job(-5));
  iniciar_laco();
  tempo.rodar_por(io, 1s);
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_EQ(linhas[0], "job -5: " + std::string(3000, 'e'));
  ASSERT_EQ(agente->entregas().size(), 1u);
  EXPECT_EQ(agente->entregas()[0].id, "-5");
  const auto corpo = agente->entregas()[0].json();
  EXPECT_EQ(corpo["ok"], false);
  EXPECT_EQ(corpo["erro"], std::string(2000, 'e'));
  EXPECT_EQ(corpo["metricas"]["duracao_ms"], 1);
}

// The status alone settles a delivery. If the lost body counted as a failure, the result would be
// sent twice and the pulls would stall behind it.
TEST_F(LacoTeste, RespostaDoisXxQueSeInterrompeJaEEntrega) {
  // The service answers 200 to the heartbeat and the result, and the
  // connection drops before the reply's body.
  FalhaRota quebra;
  quebra.status = 200;
  quebra.derrubar = true;
  servico->falhar("POST", agente->padrao("heartbeat"), quebra);
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), quebra);
  agente->enfileirar(job(7));
  iniciar_laco();
  tempo.rodar_por(io, 45s);
  EXPECT_EQ(linhas, std::vector<std::string>{});
  EXPECT_EQ(jobs_rodados, std::vector<std::int64_t>{7});
  EXPECT_EQ(servico->diario("POST", "/api/v1/agent/jobs/7/result").size(), 1u);
  // Nothing is held back: every cycle pulls.
  EXPECT_EQ(pedidos("GET", "jobs/next"), 4u);
}

// Started through the engine and not the fixture's helper, because the engine holds the handler
// that catches the exception and clears the running flag.
TEST_F(LacoTeste, ExcecaoNoLacoEAnotadaEUmNovoInicioRodaOutro) {
  base::CapturaLog log;
  ao_executar = [](RegistroSessoes&, const JobRemoto&) -> SaidaJob {
    throw std::runtime_error("estouro no executor");
  };
  agente->enfileirar(job(3));
  bool revogou = false;
  jobs::OpcoesMotor opcoes;
  opcoes.token = "tok";
  opcoes.base_api = agente->base_url();
  opcoes.ao_revogar = [&] { revogou = true; };
  opcoes.ambiente = ambiente;
  ASSERT_TRUE(jobs::iniciar_laco_trabalho(io.get_executor(), opcoes));
  // Waits for the flag to clear, since a second start is turned down while it is set.
  ASSERT_TRUE(tempo.rodar_ate(io, [] { return !jobs::MOTOR_INICIADO.load(); }, 60s));
  EXPECT_TRUE(log.contem("o laço de trabalho parou por uma exceção: estouro no executor"));
  // An exception leaves no final API error, so the unpairing callback is not called.
  EXPECT_FALSE(revogou);

  // The environment copied into the options still reads this member through the fixture, so
  // emptying it returns the next loop to the successful default.
  ao_executar = nullptr;
  agente->enfileirar(job(4));
  ASSERT_TRUE(jobs::iniciar_laco_trabalho(io.get_executor(), opcoes));
  tempo.rodar_por(io, 1s);
  EXPECT_EQ(jobs_rodados, (std::vector<std::int64_t>{3, 4}));
  // Job 3 left no delivery: the exception left the loop before the post.
  ASSERT_EQ(agente->entregas().size(), 1u);
  EXPECT_EQ(agente->entregas()[0].id, "4");
  // Ends the second loop, so none is still running when the fixture is torn down.
  agente->revogar();
  ASSERT_TRUE(tempo.rodar_ate(io, [] { return !jobs::MOTOR_INICIADO.load(); }, 60s));
}

TEST_F(LacoTeste, PuxadaTransitoriaNuncaPara) {
  FalhaRota erro;
  erro.status = 500;
  erro.corpo = "e";
  servico->falhar("GET", agente->padrao("jobs/next"), erro);
  iniciar_laco();
  // Runs the cycles at 0 and 15 s, both answered with 500; the dropped connection is met at 30 s.
  tempo.rodar_por(io, 15s);
  FalhaRota queda;
  queda.derrubar = true;
  servico->falhar("GET", agente->padrao("jobs/next"), queda);
  tempo.rodar_por(io, 15s);
  EXPECT_FALSE(terminou);
  ASSERT_EQ(linhas.size(), 3u);
  EXPECT_EQ(linhas[0], "falha ao puxar job: HTTP 500 — e");
  EXPECT_EQ(linhas[1], "falha ao puxar job: HTTP 500 — e");
  // Only the prefix is compared, because the rest is the transport's own error text.
  EXPECT_TRUE(linhas[2].starts_with("falha ao puxar job: falha ao buscar próximo job: ")) << linhas[2];
}

// Goes through seven refusals of the pull. Each must stop the loop, close both browsers and clear
// the running flag, but 401 alone may call the unpairing callback.
TEST_F(LacoTeste, RevogacaoFechaCadaChromeELimpaOSinal) {
  for (int status : {401, 400, 403, 404, 409, 413, 422}) {
    SCOPED_TRACE(status);
    linhas.clear();
    fechados.clear();
    plataforma->mortes.clear();
    servico->limpar_falhas();
    agente->revogar(false);
    // The first job leaves two court sessions behind; one Chrome will not close.
    ao_executar = [](RegistroSessoes& registro, const JobRemoto&) -> SaidaJob {
      registro.sessoes.emplace("TJSP", sessao_falsa("fechado", 900001));
      registro.sessoes.emplace("TJRJ", sessao_falsa("quebrado", 900002));
      return resultado_ok();
    };
    // No browser was launched, so the pids are registered by hand. Both must be gone at the end,
    // one through a clean close and the other through the kill.
    registrar_pid(900001);
    registrar_pid(900002);
    agente->enfileirar(job(1));
    // Deliveries add up over the passes of this loop, so the check below counts from here.
    const auto entregues = agente->entregas().size();

    bool revogou = false;
    jobs::OpcoesMotor opcoes;
    opcoes.token = "tok";
    opcoes.base_api = agente->base_url();
    opcoes.pasta_perfis = "/tmp/perfis";
    opcoes.ao_revogar = [&] { revogou = true; };
    opcoes.ambiente = ambiente;
    ASSERT_TRUE(jobs::iniciar_laco_trabalho(io.get_executor(), opcoes));
    EXPECT_TRUE(jobs::MOTOR_INICIADO.load());
    EXPECT_FALSE(jobs::iniciar_laco_trabalho(io.get_executor(), opcoes));  // one at a time
    // Lets the cycle at the start finish and deliver before the refusal is installed; the next
    // pull, 15 s after the start, then meets it.
    tempo.rodar_por(io, 1s);
    ASSERT_EQ(agente->entregas().size(), entregues + 1);

    FalhaRota recusa;
    recusa.status = status;
    recusa.corpo = "revogado";
    servico->falhar("GET", agente->padrao("jobs/next"), recusa);
    // The engine clears the flag just before the callback with no suspension between them, so the
    // callback has already run when this wait ends.
    ASSERT_TRUE(tempo.rodar_ate(io, [&] { return !jobs::MOTOR_INICIADO.load(); }, 60s));
    // Only a refused token unpairs; the other refusals stop the loop alone.
    EXPECT_EQ(revogou, status == 401);
    // Closing takes no virtual time, so the stop falls exactly on a cycle. A pass lasts 75 s, 15
    // up to the refusal and 60 of silence below, which keeps the next one aligned.
    EXPECT_EQ(tempo.decorrido() % 15s, 0s);
    // Sorted so the check does not depend on the map's order.
    std::sort(fechados.begin(), fechados.end());
    EXPECT_EQ(fechados, (std::vector<std::string>{"fechado", "quebrado"}));
    // The closed Chrome is only forgotten; the one that would not close is killed.
    EXPECT_EQ(plataforma->mortes, std::vector<std::uint32_t>{900002});
    EXPECT_TRUE(pids_registrados().empty());
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_EQ(linhas[0], fmt::format("device revogado ou token inválido, parando o laço de "
                                     "trabalho: HTTP {} — revogado",
                                     status));
    EXPECT_EQ(linhas[1], "falha ao fechar o Chrome de TJRJ: conexão caída");

    // Nothing runs any more; a new start runs a new loop.
    const auto puxadas = pedidos("GET", "jobs/next");
    // Four cycle lengths: a loop still alive would have pulled again.
    tempo.rodar_por(io, 60s);
    EXPECT_EQ(pedidos("GET", "jobs/next"), puxadas);
  }
  servico->limpar_falhas();
  jobs::OpcoesMotor opcoes;
  opcoes.token = "tok";
  opcoes.base_api = agente->base_url();
  opcoes.ambiente = ambiente;
  ASSERT_TRUE(jobs::iniciar_laco_trabalho(io.get_executor(), opcoes));
  agente->revogar();  // the stand-in's switch: every call answers 401
  ASSERT_TRUE(tempo.rodar_ate(io, [] { return !jobs::MOTOR_INICIADO.load(); }, 60s));
}

// Calls the keep-alive pass directly on a hand-built map, with one session for each reason to be
// skipped and for each outcome of a navigation.
TEST_F(LacoTeste, KeepAliveSoDeSessoesConfirmadasOciosasComEndereco) {
  // Moves the clock on first, so that a last use 900 s ago still falls after the virtual start.
  tempo.rodar_por(io, 1000s);
  const base::Instante agora = tempo.agora();
  MapaSessoes sessoes;
  std::map<std::string, base::Instante> uso_antes;
  // Confirmation and idle time are given as ages counted back from now. A negative idle time puts
  // the last use in the future, and an empty confirmation leaves the session unconfirmed.
  auto sessao = [&](std::string id, std::optional<base::Duracao> confirmada, base::Duracao ocioso,
                    std::optional<std::string> url) {
    SessaoTribunal s = sessao_falsa(id);
    if (confirmada) s.sessao_confirmada = agora - *confirmada;
    s.ultimo_uso = agora - ocioso;
    s.url_sessao = std::move(url);
    uso_antes[id] = s.ultimo_uso;
    sessoes.emplace(id, std::move(s));
  };
  sessao("exato", 500s, 300s, "https://a/exato");
  // The limit is exclusive: exactly 300 s is skipped and one nanosecond more is navigated.
  sessao("passou", 500s, 300s + 1ns, "https://a/passou");
  sessao("sem-confirmacao", std::nullopt, 900s, "https://a/sem");
  sessao("sem-url", 500s, 900s, std::nullopt);
  sessao("futuro", 500s, -5s, "https://a/futuro");
  sessao("trava", 500s, 400s, "https://a/trava");
  sessao("erro", 500s, 400s, "https://a/erro");

  std::vector<std::string> navegados;
  ambiente.navegar = [&](SessaoChrome&, std::string url) -> base::Tarefa<base::Resultado<void>> {
    navegados.push_back(url);
    // Sleeps far past the 30 s limit, so the timeout and not the navigation ends the wait.
    if (url.ends_with("trava")) co_await tempo.dormir(1h);
    if (url.ends_with("erro")) co_return base::falha("net::ERR_CONNECTION_REFUSED");
    co_return base::Resultado<void>{};
  };
  bool feito = false;
  // The coroutine borrows this test's locals by reference, so the wait below must see it finish
  // before they go away.
  asio::co_spawn(io,
                 [&]() -> base::Tarefa<void> {
                   co_await manter_sessoes_vivas(sessoes, ambiente);
                   feito = true;
                 },
                 asio::detached);
  ASSERT_TRUE(tempo.rodar_ate(io, [&] { return feito; }));
  std::sort(navegados.begin(), navegados.end());
  EXPECT_EQ(navegados, (std::vector<std::string>{"https://a/erro", "https://a/passou", "https://a/trava"}));
  EXPECT_EQ(tempo.agora() - agora, 30s);  // only the hung navigation took time
  std::sort(linhas.begin(), linhas.end());
  EXPECT_EQ(linhas, (std::vector<std::string>{"keep-alive de erro falhou: net::ERR_CONNECTION_REFUSED",
                                              "keep-alive de trava não respondeu em 30s"}));
  for (const auto& [id, s] : sessoes) {
    const bool tentado = id == "passou" || id == "trava" || id == "erro";
    if (tentado) {
      // Not an exact time, because it depends on the map's order: a session handled before the
      // hung one is renewed at now, the hung one and those after it at now plus 30 s.
      EXPECT_GE(s.ultimo_uso, agora) << id;  // renewed after the attempt
      // A failed navigation clears neither the confirmation nor the address, so the session stays
      // eligible for a later attempt.
      EXPECT_TRUE(s.sessao_confirmada && s.url_sessao) << id;
    } else {
      // A skipped session keeps its old last use; renewing it would hide how long it has really
      // been idle.
      EXPECT_EQ(s.ultimo_uso, uso_antes[id]) << id;
    }
  }
}

}  // namespace
}  // namespace lexoria
