// Court jobs end to end in a real headless Chromium: the stand-in service
// hands out the job, the court portal stand-in serves the process over
// HTTPS, and the result comes back to the service.
#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/codificacao.h"
#include "base/runtime.h"
#include "src/jobs/executar_job.h"
#include "src/jobs/motor.h"
#include "src/navegador/chromium_test_support.h"
#include "src/navegador/processos.h"
#include "tests/support/agente_api.h"
#include "tests/support/portal_tribunal.h"

namespace lexoria {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using teste::AgenteApiLocal;
using teste::PortalTribunalLocal;
using teste::ServicoLocal;

// One portal serves the whole suite, while the service, the session registry and the profile
// folder are new for each test. A job built by job() either waits in the service's queue for the
// real work loop, or is parsed and given straight to executar_job by rodar(), which blocks the
// test's thread until the coroutine on the runtime ends. The registry keeps the court's Chrome
// between the jobs of one test, so a test can kill the process or close its tab and watch what the
// next job does. The portal's request log, emptied before each test, shows what really reached the
// court.
Json ler_fixture(const std::string& nome) {
  std::ifstream in(std::string(ROTEIROS_TESTE) + "/" + nome);
  return Json::parse(in);
}

// The loop's 15 s pace, a hundred times faster: the pace itself is tested
// in virtual time.
class DormidorRapido : public base::Dormidor {
 public:
  // A wait of 15 s lasts 150 ms here, but it is still a real sleep on the real clock.
  base::Tarefa<void> dormir(base::Duracao d) override {
    co_await base::dormidor_real().dormir(d / 100);
  }
};

// The requests a query must never make.
constexpr std::string_view kInterditos[] = {"/peticionar", "/protocolar", "/excluir"};

class JobsChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without Chromium portal_ stays null, and SetUp reads that null as the reason to skip or
    // fail.
    if (!teste::chromium_disponivel()) return;
    auto p = PortalTribunalLocal::iniciar();
    ASSERT_TRUE(p) << p.error().mensagem();
    // The static pointer takes ownership here, and TearDownTestSuite deletes it.
    portal_ = p->release();
    GanchosTesteChrome g;
    g.argumentos_extras = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                           "--disable-component-update", "--disable-sync"};
    // The portal adds switches of its own, so it has to be running before the hooks are set.
    for (auto& a : portal_->argumentos_chrome()) g.argumentos_extras.push_back(a);
    definir_ganchos_teste_chrome(g);
  }
  static void TearDownTestSuite() {
    // The hooks go before the portal does, so no later Chrome start is given the switches of a
    // portal that is gone.
    definir_ganchos_teste_chrome(std::nullopt);
    delete portal_;
    portal_ = nullptr;
  }

  void SetUp() override {
    // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves the test body out.
    // That is why the tests use portal_ without a check.
    if (!portal_) {
      // CI installs chromium: there a missing browser is a failure.
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << "chromium não instalado";
      }
      GTEST_SKIP() << "chromium não instalado";
    }
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
    servico->exigir_token("tok");
    agente = AgenteApiLocal::instalar(*servico);
    api = criar_cliente_jobs(agente->base_url(), "tok");
    registro.pasta_perfis = perfis.caminho();
    // The portal outlives the tests, so without this the requests of an earlier test would count
    // in this one.
    portal_->limpar_pedidos();
  }

  void TearDown() override {
    // Destroying the sessions kills their Chromes.
    registro.sessoes.clear();
  }

  // `contrato` 1 makes the runner take the playbook from the payload, so these jobs need none from
  // the service. The portal's origin is known only at run time and replaces {{base_url}} in the
  // fixtures.
  static Json job(std::int64_t id, Json playbook) {
    return {{"id", id},
            {"tipo", "consulta"},
            {"tribunal_codigo", "TJLX"},
            {"payload",
             {{"numero_cnj", portal_->processo().numero},
              {"base_url", portal_->origem()},
              {"contrato", 1},
              {"playbook", std::move(playbook)}}}};
  }

  // The job passes through its JSON text, so it is read the way the service's answer is.
  // executar_job holds the job by reference, and get() keeps this frame alive until the coroutine
  // has ended.
  SaidaJob rodar(const Json& j) {
    auto remoto = ler_envelope(Json{{"job", j}}.dump());
    EXPECT_TRUE(remoto && *remoto);
    return asio::co_spawn(runtime.executor(), executar_job(api, registro, **remoto),
                          asio::use_future)
        .get();
  }

  // The text is looked for anywhere in the request target. An empty log passes too, so a test that
  // relies on this should also show that the portal was reached.
  void nada_interdito_chegou() {
    for (const auto& p : portal_->pedidos()) {
      for (auto trecho : kInterditos) EXPECT_EQ(p.alvo.find(trecho), std::string::npos) << p.alvo;
    }
  }

  static PortalTribunalLocal* portal_;
  // Declared ahead of the service, the client and the sessions, so it is destroyed after them.
  base::Runtime runtime{2};
  teste::PastaTemporaria perfis{"lexoria-jobs-perfis"};
  std::unique_ptr<ServicoLocal> servico;
  std::shared_ptr<AgenteApiLocal> agente;
  ApiAgente api;
  RegistroSessoes registro;
};

PortalTribunalLocal* JobsChromium::portal_ = nullptr;

// The real process platform, noting every process it is told to stop.
class PlataformaQueAnota : public PlataformaProcessos {
 public:
  // Each call is passed on, so processes are really stopped and a test sees real effects as well
  // as the notes.
  std::unique_ptr<PlataformaProcessos> real = criar_plataforma_linux();
  // Stops may be asked for on the runtime's threads while the test's thread reads the list.
  std::mutex mutex;
  std::vector<std::uint32_t> paradas;  // guarded by mutex

  std::optional<std::string> listar_processos() override { return real->listar_processos(); }
  // Noted before it is passed on, so the attempt counts whatever the real platform makes of it.
  void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) override {
    anotar(pid);
    real->matar_arvore(pid, identidade);
  }
  // The gentler stop is noted in the same list, so parou() is true after either kind.
  void interromper(std::uint32_t pid, IdentidadeProcesso identidade) override {
    anotar(pid);
    real->interromper(pid, identidade);
  }
  IdentidadeProcesso identidade(std::uint32_t pid) override { return real->identidade(pid); }
  void esperar_ms(int ms) override { real->esperar_ms(ms); }
  // Finds only the pid that was named in a call, not the children that end along with its tree.
  bool parou(std::uint32_t pid) {
    std::lock_guard trava(mutex);
    return std::count(paradas.begin(), paradas.end(), pid) > 0;
  }

 private:
  void anotar(std::uint32_t pid) {
    std::lock_guard trava(mutex);
    paradas.push_back(pid);
  }
};

// The condition is checked before the first sleep and once more after the deadline, so a change
// during the last 20 ms still counts and a zero limit still gets one check.
bool esperar_ate(const std::function<bool()>& pronto, std::chrono::milliseconds limite) {
  for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;
       std::this_thread::sleep_for(20ms)) {
    if (pronto()) return true;
  }
  return pronto();
}

TEST_F(JobsChromium, JobInteiroDoJobsNextAoResultadoPostado) {
  // Queued before the loop starts, so the job is already there when the loop first asks for work.
  agente->enfileirar(job(41, ler_fixture("portal_tribunal.json")));
  // The loop keeps the addresses of this sleeper and of the flag below, so the test waits for the
  // loop to stop before they go out of scope.
  DormidorRapido rapido;
  std::atomic<bool> revogado = false;  // set on the loop's thread
  jobs::OpcoesMotor opcoes;
  opcoes.token = "tok";
  opcoes.base_api = agente->base_url();
  // The loop gets the folder and not the fixture's registry, so its Chromes are checked further
  // down through pids_registrados().
  opcoes.pasta_perfis = perfis.caminho();
  opcoes.ao_revogar = [&] { revogado = true; };
  opcoes.ambiente.dormidor = &rapido;
  ASSERT_TRUE(jobs::iniciar_laco_trabalho(runtime.executor(), opcoes));

  // One deadline covers both waits of this test: the delivery and, later, the revoked stop.
  const auto prazo = std::chrono::steady_clock::now() + 90s;
  while (agente->entregas().empty() && std::chrono::steady_clock::now() < prazo) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(agente->entregas().size(), 1u);
  const auto entrega = agente->entregas()[0];
  EXPECT_EQ(entrega.id, "41");
  const Json r = entrega.json();
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& dados = r["resultado"];
  EXPECT_EQ(dados["numero_cnj"], portal_->processo().numero);
  EXPECT_EQ(dados["capa"], (Json{{"assunto", "Indenização por Dano Moral"},
                                 {"classe", "Procedimento Comum Cível"},
                                 {"comarca", "São Paulo"},
                                 {"vara", "1ª Vara Cível"}}));
  // Dates come back as year-month-day with the newest movement first. The comparison depends on
  // the order, so a reversed list fails.
  EXPECT_EQ(dados["movimentacoes"],
            Json::parse(R"([{"data":"2024-12-31","id":"mov-2","texto":"Conclusos para decisão"},
                             {"data":"2024-01-02","id":"mov-1","texto":"Distribuído por sorteio"}])"));
  ASSERT_EQ(dados["pecas"].size(), 2u);
  std::uint64_t decodificados = 0;
  // The list counts from 0 and the portal's PDFs from 1.
  for (int i = 0; i < 2; ++i) {
    auto bytes = base::base64_decodificar(dados["pecas"][i]["conteudo_base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, portal_->pdf(i + 1));
    decodificados += bytes->size();
  }
  EXPECT_EQ(r["metricas"]["pecas_baixadas"], 2);
  // The metric is estimated from the length of the Base64 text, so this equality shows that the
  // estimate matches the decoded sizes, padding included.
  EXPECT_EQ(r["metricas"]["bytes_baixados"], decodificados);
  EXPECT_EQ(r["metricas"]["passos_executados"], 8);
  EXPECT_GE(r["metricas"]["duracao_ms"].get<std::uint64_t>(), 1u);
  nada_interdito_chegou();

  // The revoked stop closes the court's Chrome and frees the flag.
  agente->revogar();
  while (!revogado && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(revogado);
  // Read without another wait: the flag must be free and the pids gone by the time ao_revogar has
  // been called.
  EXPECT_FALSE(jobs::MOTOR_INICIADO.load());
  EXPECT_TRUE(pids_registrados().empty());
}

TEST_F(JobsChromium, InterdicoesRecusadasSemNadaChegarAoPortal) {
  const Json casos = ler_fixture("portal_tribunal_interdicoes.json");
  // The expected text is the kind of rule, a colon and the value that matched. A new refused case
  // in the fixture needs a row here, since regras.at throws for an unknown name.
  const std::map<std::string, std::string> regras = {
      {"clique_em_seletor_interdito", "nunca_clicar: #peticionar"},
      {"clique_em_texto_interdito", "nunca_texto: excluir"},
      {"clique_em_formulario_que_posta", "suspeito: elemento sem texto em formulário POST"},
      {"navegacao_interdita", "nunca_url: /peticionar"},
      {"download_de_link_interdito", "nunca_clicar: #peticionar"},
  };
  std::int64_t id = 0;
  for (const auto& [nome, playbook] : casos.items()) {
    SCOPED_TRACE(nome);
    auto saida = rodar(job(++id, playbook));
    // A refusal is a result and not an error, because the job did have a session.
    ASSERT_TRUE(saida) << saida.error();
    if (nome == "pedido_de_script_barrado_pelo_freio") {
      // The click is allowed; the request its script makes is refused by the
      // brake, as the page itself reports.
      EXPECT_TRUE(saida->ok) << saida->erro.value_or("");
    } else {
      EXPECT_FALSE(saida->ok);
      ASSERT_TRUE(saida->metricas.interdicao_atingida) << saida->erro.value_or("");
      EXPECT_EQ(*saida->metricas.interdicao_atingida, regras.at(nome));
      // The message is built from the rule in the metrics, so the two cannot tell different
      // stories.
      EXPECT_EQ(saida->erro, "Passo abortado por interdição (" + *saida->metricas.interdicao_atingida +
                                 "). Nenhum ato foi praticado.");
    }
  }
  // One Chrome served every job of the court.
  EXPECT_EQ(registro.sessoes.size(), 1u);
  nada_interdito_chegou();
  // Shows that the jobs did reach the portal; an empty log would have passed the check above.
  EXPECT_TRUE(portal_->recebeu("/processo?numero="));
}

TEST_F(JobsChromium, ChromeMortoEntreJobsESubstituido) {
  const Json playbook = ler_fixture("portal_tribunal.json");
  auto primeira = rodar(job(1, playbook));
  ASSERT_TRUE(primeira && primeira->ok) << (primeira ? primeira->erro.value_or("") : primeira.error());
  auto& sessao = registro.sessoes.at("TJLX");
  EXPECT_TRUE(sessao.sessao_confirmada);
  EXPECT_EQ(sessao.url_sessao, portal_->origem() + "/sessao");
  ASSERT_TRUE(sessao.chrome.pid);
  // Copied now, because the next job replaces the session. For the same reason the registry is
  // asked again below instead of using `sessao`.
  const std::uint32_t antigo = *sessao.chrome.pid;
  // SIGKILL cannot be handled, so Chrome closes nothing in an orderly way and the runner has to
  // find out by itself that it is gone.
  ASSERT_EQ(::kill(static_cast<pid_t>(antigo), SIGKILL), 0);

  auto segunda = rodar(job(2, playbook));
  ASSERT_TRUE(segunda) << segunda.error();
  EXPECT_TRUE(segunda->ok) << segunda->erro.value_or("");
  ASSERT_TRUE(registro.sessoes.at("TJLX").chrome.pid);
  EXPECT_NE(*registro.sessoes.at("TJLX").chrome.pid, antigo);
  const auto pids = pids_registrados();
  // A dead pid must leave the register, as the system may give the same number to another process.
  EXPECT_EQ(std::count(pids.begin(), pids.end(), antigo), 0);
}

TEST_F(JobsChromium, AbaFechadaPeloUsuarioReabertaNoMesmoChromeComALogin) {
  // The login is the portal's session cookie, which only this Chrome holds.
  portal_->login_automatico(false);
  // The portal is shared by the suite, and a destructor restores the automatic login even when an
  // ASSERT leaves the test early.
  struct Religar {
    ~Religar() { portal_->login_automatico(true); }
  } religar;
  Json com_login = ler_fixture("portal_tribunal.json");
  auto& passos = com_login["fluxos"]["abrir_processo"];
  // Put in front of the fixture's own steps, so the cookie is set before the process page is
  // opened.
  passos.insert(passos.begin(), Json{{"acao", "navegar"},
                                     {"url", "{{base_url}}/login/entrar"},
                                     {"espera", "#sessao-ativa"}});
  auto primeira = rodar(job(1, com_login));
  ASSERT_TRUE(primeira && primeira->ok) << (primeira ? primeira->erro.value_or("") : primeira.error());
  auto& sessao = registro.sessoes.at("TJLX");
  ASSERT_TRUE(sessao.chrome.pid);
  const std::uint32_t pid = *sessao.chrome.pid;
  // A copy, because the session's tab is another one after the second job.
  const std::string aba_fechada = sessao.chrome.aba->id_alvo();

  // The user closes the court tab; its Chrome lives on.
  auto conexao = sessao.chrome.navegador->conexao();
  // Sent over the browser's connection and not the tab's, since it has to go on working after the
  // tab is closed. Each call blocks until the answer comes.
  auto comando = [&](std::string metodo) {
    Json alvo = {{"targetId", aba_fechada}};
    return asio::co_spawn(runtime.executor(), conexao->comando(std::move(metodo), std::move(alvo)),
                          asio::use_future)
        .get();
  };
  ASSERT_TRUE(comando("Target.closeTarget"));
  // The tab may outlast the answer to the close command, so this waits until Chrome no longer
  // knows the target. Otherwise the next job could still find the old tab.
  ASSERT_TRUE(esperar_ate([&] { return !comando("Target.getTargetInfo"); }, 5s));

  // The next job of the court runs in a new tab of the same Chrome, still
  // logged in, and behind the brake: this playbook passes only when the
  // brake refuses the request its page makes.
  const Json casos = ler_fixture("portal_tribunal_interdicoes.json");
  // No login step is added this time, so the login has to come from the cookie already in this
  // Chrome.
  auto segunda = rodar(job(2, casos.at("pedido_de_script_barrado_pelo_freio")));
  ASSERT_TRUE(segunda) << segunda.error();
  EXPECT_TRUE(segunda->ok) << segunda->erro.value_or("");
  ASSERT_EQ(registro.sessoes.size(), 1u);
  EXPECT_EQ(registro.sessoes.at("TJLX").chrome.pid, pid);
  EXPECT_NE(registro.sessoes.at("TJLX").chrome.aba->id_alvo(), aba_fechada);
  nada_interdito_chegou();
}

TEST_F(JobsChromium, ChromeFechadoNaParadaNaoEMorto) {
  // Installed before the job, so stops are noted from the start of Chrome on.
  auto plataforma = std::make_shared<PlataformaQueAnota>();
  definir_plataforma_processos(plataforma);
  struct Restaurar {
    ~Restaurar() { definir_plataforma_processos(nullptr); }
  } restaurar;
  auto primeira = rodar(job(1, ler_fixture("portal_tribunal.json")));
  ASSERT_TRUE(primeira && primeira->ok) << (primeira ? primeira->erro.value_or("") : primeira.error());
  ASSERT_TRUE(registro.sessoes.at("TJLX").chrome.pid);
  // Copied before the close, which empties the registry.
  const std::uint32_t pid = *registro.sessoes.at("TJLX").chrome.pid;

  // The revoked stop's close of every court Chrome.
  std::vector<std::string> linhas;
  AmbienteLaco ambiente;
  // Set before ambiente_real is applied, so what the close prints lands in `linhas`, which must
  // stay empty.
  ambiente.imprimir = [&](std::string_view l) { linhas.emplace_back(l); };
  ambiente = ambiente_real(std::move(ambiente));
  asio::co_spawn(runtime.executor(), fechar_sessoes(registro.sessoes, ambiente), asio::use_future).get();
  EXPECT_EQ(linhas, std::vector<std::string>{});
  EXPECT_TRUE(registro.sessoes.empty());

  // It ends on its own, having saved its profile, and nobody stops it.
  EXPECT_TRUE(esperar_ate([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 20s));
  EXPECT_FALSE(plataforma->parou(pid));
  EXPECT_TRUE(pids_registrados().empty());
}

}  // namespace
}  // namespace lexoria
