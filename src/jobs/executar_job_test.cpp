// The job runner's decisions without a browser: a scripted Chrome start,
// brake and court tab, the real step executor, and the stand-in service for
// fetched playbooks.
#include "src/jobs/executar_job.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/motor/aba_falsa_test_support.h"
#include "src/registros/resultado_json.h"
#include "tests/support/agente_api.h"
#include "base/tempo_virtual.h"

namespace lexoria {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using teste::AbaFalsa;
using teste::AgenteApiLocal;
using teste::FalhaRota;
using teste::ServicoLocal;

// Runs executar_job to its end on one io_context in virtual time, with lambdas of the fixture in
// place of the browser. The lambdas obey scripted state such as `inicios`, `mortas` and
// `erro_freio`, and note what they were asked in `perfis`, `derrubadas` and `freios`. A test sets
// the script, calls rodar() and compares the result with the notes. Fake Chromes are told apart by
// the id of their tab, numbered by the length of `perfis`. The registry lasts for the whole test,
// so a second job shows whether the session was reused or replaced.
const std::string kNumero = "0001234-56.2024.8.26.0100";

// A carried playbook's flow that reads a whole process from the fake tab.
Json playbook_completo(std::string tribunal = "TJSP") {
  // The `espera` of the first step is the flow's assertion; a flow without one is refused. The
  // four steps of `abrir_processo` are the 4 in `passos_executados` after a full run, and
  // `verificar_sessao` supplies the keep-alive address.
  Json p = Json::parse(R"({"versao":1,"fluxos":{
    "abrir_processo":[
      {"acao":"navegar","url":"{{base_url}}/processo?n={{cnj}}","espera":"#capa"},
      {"acao":"extrair","seletor":"#numero","destino":"numero_cnj"},
      {"acao":"extrair","seletor":".vara","destino":"capa_vara"},
      {"acao":"baixar","seletor":"a.doc","destino":"pecas"}],
    "verificar_sessao":[{"acao":"navegar","url":"{{base_url}}/sessao"}]},
    "interdicoes":{"nunca_url":["Logout","/peticionar"],"nunca_texto":["peticionar"]}})");
  // Set apart so that a test can carry a playbook made for another court.
  p["tribunal"] = std::move(tribunal);
  return p;
}

class ExecutarJobTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
    agente = AgenteApiLocal::instalar(*servico);
    // What a job gets when its `contrato` does not select the carried playbook.
    agente->definir_playbook("TJSP", playbook_completo().dump());
    api = criar_cliente_jobs(agente->base_url(), "tok");
    registro.pasta_perfis = "/tmp/perfis-teste";

    aba = std::make_shared<AbaFalsa>();
    // The tab waits on the same virtual clock as the runner, so a step's time limit passes without
    // real delay and shows exactly in the duration.
    aba->dormidor = &tempo;
    // One element without text is enough for the `espera` of the first step; removing this entry
    // makes that step fail.
    aba->elementos["#capa"] = {{}};
    aba->elementos["a.doc"] = {{"Inicial"}, {"Contestação"}};
    // Answers by the kind of script first and then by the quoted selector inside it. A script that
    // matches nothing gets null.
    aba->ao_avaliar = [this](const std::string& tipo, const std::string& script) -> base::Resultado<Json> {
      if (tipo == "alvos") {
        return Json::array({{{"url", "https://tj.jus.br/d/1"}, {"id", "1"}, {"nome", "a"}},
                            {{"url", "https://tj.jus.br/d/2"}, {"id", "2"}, {"nome", "b"}}});
      }
      // The documents come from the fixture's list whatever targets were asked for, so a test
      // controls them through `pecas` alone.
      if (tipo == "baixar") return pecas;
      if (script.find("\"#numero\"") != std::string::npos) return Json::array({numero_mostrado});
      if (script.find("\".vara\"") != std::string::npos) return Json::array({"1ª Vara"});
      return Json(nullptr);
    };

    ganchos.relogio = &tempo;
    ganchos.dormidor = &tempo;
    // Each start takes one answer from the front of `inicios`: {false, true} fails once and then
    // works. The folder is noted first, so a failed start uses up a number too and the Chrome
    // after it is chrome-2.
    ganchos.subir_chrome = [this](std::filesystem::path perfil) -> base::Tarefa<base::Resultado<SessaoChrome>> {
      perfis.push_back(perfil);
      const bool sobe = inicios.empty() ? true : inicios.front();
      if (!inicios.empty()) inicios.erase(inicios.begin());
      const int n = static_cast<int>(perfis.size());
      if (!sobe) co_return base::falha(fmt::format("sem chrome {}", n));
      SessaoChrome s;
      // The tab has no connection and serves only as an identity; the steps go to the fake tab
      // given by `operacoes`.
      s.aba = std::make_shared<Aba>(nullptr, fmt::format("chrome-{}", n), "s");
      co_return s;
    };
    // Counts each clean-up and answers as scripted. The runner starts Chrome again only after a
    // true.
    ganchos.derrubar_orfao = [this](const std::filesystem::path&) {
      ++derrubadas;
      return orfao_morto;
    };
    // A Chrome is alive until a test puts the id of its tab in `mortas`.
    ganchos.viva = [this](const SessaoChrome& s) { return !mortas.contains(s.aba->id_alvo()); };
    ganchos.aplicar_freio = [this](const SessaoChrome& s, const std::vector<std::string>& v)
        -> base::Tarefa<base::Resultado<void>> {
      // Noted before the scripted failure, so refused attempts are in the list as well. An entry
      // reads chrome-1:a,b, with nothing after the colon when no strings were given.
      freios.push_back(s.aba->id_alvo() + ":" + fmt::format("{}", fmt::join(v, ",")));
      if (erro_freio) co_return base::falha(*erro_freio);
      co_return base::Resultado<void>{};
    };
    // Every session shares one fake tab, so its `chamadas` keep growing over all the jobs of a
    // test.
    ganchos.operacoes = [this](const SessaoChrome&) { return aba; };
  }

  // The coroutine holds `saida` and the job by reference, so this frame must stay until the value
  // is set. rodar_ate drives io and the virtual clock together until then.
  SaidaJob rodar(const JobRemoto& job) {
    std::optional<SaidaJob> saida;
    asio::co_spawn(io,
                   [&]() -> base::Tarefa<void> {
                     saida = co_await executar_job(api, registro, job, ganchos);
                   },
                   asio::detached);
    EXPECT_TRUE(tempo.rodar_ate(io, [&] { return saida.has_value(); }));
    return std::move(*saida);
  }

  // By default the job carries its playbook. Another `contrato` sends the runner to the service,
  // and a null playbook stands for a payload without a usable one.
  static JobRemoto job_carregado(Json playbook, Json contrato = 1) {
    JobRemoto j;
    j.id = 3;
    j.tipo = "consulta";
    j.tribunal_codigo = "TJSP";
    j.payload = {{"numero_cnj", kNumero},
                 {"base_url", "https://tj.jus.br"},
                 {"contrato", contrato},
                 {"playbook", std::move(playbook)}};
    return j;
  }

  asio::io_context io;
  base::TempoVirtual tempo;
  std::unique_ptr<ServicoLocal> servico;
  std::shared_ptr<AgenteApiLocal> agente;
  ApiAgente api;
  RegistroSessoes registro;
  std::shared_ptr<AbaFalsa> aba;
  GanchosJob ganchos;

  // What the court page shows as the process number; another value makes the validation refuse the
  // result.
  std::string numero_mostrado = kNumero;
  // Both texts have 12 characters, which is 9 bytes. The padding of the first takes off 2, so the
  // sizes are 7 and 9, and an accepted job reports 16 bytes.
  Json pecas = Json::array({{{"nome", "a"}, {"conteudo_base64", "JVBERi0xLg=="}},
                            {{"nome", "b"}, {"conteudo_base64", "JVBERi0xLjQK"}}});
  std::vector<bool> inicios;  // scripted Chrome starts; empty: every start works
  std::vector<std::filesystem::path> perfis;
  int derrubadas = 0;
  bool orfao_morto = false;
  // Tab ids of the Chromes that `viva` reports as dead.
  std::set<std::string> mortas;
  std::vector<std::string> freios;
  // While set, the brake fails with this text.
  std::optional<std::string> erro_freio;
};

TEST_F(ExecutarJobTeste, ContratoUmCarregaOPlaybookOutrosValoresBuscam) {
  struct Caso {
    Json contrato;
    bool carregado;
  };
  // The carried playbook is for another court: running it says so, and a
  // fetched one is run without the check.
  const std::vector<Caso> casos = {{1, true}, {1.0, false}, {"1", false}, {true, false},
                                   {nullptr, false}, {2, false}};
  // 1.0, "1" and true look like 1 but are not that integer, so they lead to a fetch just as 2
  // does.
  for (const auto& c : casos) {
    // The log is emptied for each row, so the counts below are the requests of this job alone.
    servico->limpar_diario();
    JobRemoto j = job_carregado(playbook_completo("TJRJ"), c.contrato);
    // The null row stands for a payload that has no `contrato` at all.
    if (c.contrato.is_null()) j.payload.erase("contrato");
    auto saida = rodar(j);
    if (c.carregado) {
      ASSERT_FALSE(saida);
      EXPECT_EQ(saida.error(), "O roteiro não corresponde ao tribunal solicitado.");
      // The carried playbook was refused without a single request to the service.
      EXPECT_TRUE(servico->diario().empty());
    } else {
      ASSERT_TRUE(saida) << c.contrato.dump() << " " << saida.error();
      EXPECT_TRUE(saida->ok) << c.contrato.dump() << " " << saida->erro.value_or("");
      // The one request is the fetch of the playbook.
      EXPECT_EQ(servico->diario().size(), 1u) << c.contrato.dump();
    }
  }
  // A payload that is not an object fetches too.
  JobRemoto j = job_carregado(nullptr);
  j.payload = Json::array({1});
  // Only that the outcome is a result and not an error is checked; the job itself may have failed.
  EXPECT_TRUE(rodar(j));
}

TEST_F(ExecutarJobTeste, FalhasAntesDaSessaoSaoTextos) {
  struct Caso {
    std::string nome;
    // A function and not a ready job, so the row's faults and scripted starts are set after the
    // loop has reset the state.
    std::function<JobRemoto()> preparar;
    std::string erro;
  };
  // The rows follow the runner's order: get a playbook, compare its court, check the profile key,
  // start Chrome. A row must pass the earlier checks to reach its own, and the comparison of
  // courts is case-sensitive, so tjsp is not TJSP.
  const std::vector<Caso> casos = {
      {"sem playbook no payload", [] { return job_carregado(nullptr); },
       "roteiro autorizado ausente ou inválido: invalid type: null, expected struct Playbook"},
      {"tribunal em outra caixa", [] { return job_carregado(playbook_completo("tjsp")); },
       "O roteiro não corresponde ao tribunal solicitado."},
      {"304", [this] {
         // A 304 brings no playbook, so the runner has nothing to run. `contrato` 0 is what makes
         // it ask the service.
         FalhaRota f;
         f.status = 304;
         servico->falhar("GET", agente->padrao("playbooks/{tribunal}"), f);
         return job_carregado(nullptr, 0);
       }, "playbook de TJSP não veio no corpo"},
      {"busca recusada", [this] {
         FalhaRota f;
         // The status and the body of the refusal both end up in the error text.
         f.status = 403;
         f.corpo = "proibido";
         servico->falhar("GET", agente->padrao("playbooks/{tribunal}"), f);
         return job_carregado(nullptr, 0);
       }, "sem playbook para TJSP: HTTP 403 — proibido"},
      {"chave inválida", [] {
         // Playbook and job name the same court, so the comparison passes and the slash is refused
         // later, when the code has to become a folder name.
         JobRemoto j = job_carregado(playbook_completo("TJ/SP"));
         j.tribunal_codigo = "TJ/SP";
         return j;
       }, "Chrome do TJ/SP não subiu: código de tribunal inválido para nome de pasta: TJ/SP"},
      {"chrome não sobe, sem órfão", [this] {
         // With no orphan ended there is no second try, so the error is that of the first start.
         inicios = {false};
         return job_carregado(playbook_completo());
       }, "Chrome do TJSP não subiu: sem chrome 1"},
      {"chrome não sobe nem depois do órfão", [this] {
         // One answer for each try. The error that comes out is the second one's, hence the 2 in
         // the text.
         inicios = {false, false};
         orfao_morto = true;
         return job_carregado(playbook_completo());
       }, "Chrome do TJSP não subiu: sem chrome 2"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Each row starts from a clean script. `inicios` needs no reset, because the starts of a row
    // use up its answers.
    servico->limpar_falhas();
    perfis.clear();
    derrubadas = 0;
    orfao_morto = false;
    auto saida = rodar(c.preparar());
    ASSERT_FALSE(saida);
    EXPECT_EQ(saida.error(), c.erro);
    // A failed start leaves no half-made session for the next job to pick up.
    EXPECT_TRUE(registro.sessoes.empty());
  }
  // The orphan clean-up runs only after a failed start, and the second try
  // only when it ended one.
  EXPECT_EQ(perfis.size(), 2u);
  // Cleared for each row, so both counts belong to the last one: two starts with one clean-up
  // between them.
  EXPECT_EQ(derrubadas, 1);

  perfis.clear();
  derrubadas = 0;
  inicios = {false, true};
  orfao_morto = true;
  ASSERT_TRUE(rodar(job_carregado(playbook_completo())));
  // Both tries use the same folder, the registry's root plus the court's code.
  EXPECT_EQ(perfis, (std::vector<std::filesystem::path>{"/tmp/perfis-teste/TJSP", "/tmp/perfis-teste/TJSP"}));
  EXPECT_EQ(derrubadas, 1);
  EXPECT_EQ(registro.sessoes.size(), 1u);
}

TEST_F(ExecutarJobTeste, CadaLinhaDaTabelaDeResultados) {
  struct Caso {
    std::string nome;
    std::function<Json()> playbook;
    std::function<void()> preparar;
    std::string esperado;  // the written ResultadoJob
  };
  // Replaces the steps and leaves the prohibitions and the session flow as they are.
  auto fluxo = [](Json passos) {
    Json p = playbook_completo();
    p["fluxos"]["abrir_processo"] = std::move(passos);
    return p;
  };
  // Shared by the rows in which no step was completed.
  const std::string metricas_zero = R"("modo":"playbook","passos_executados":0,)";
  // Virtual time stands still unless something waits, and the duration is still written as 1,
  // never 0. The row whose `espera` is never met waits out its `teto_ms`, so it reports 500. The
  // row for the prohibition has no expected text because its rule is read from the result below.
  const std::vector<Caso> casos = {
      {"fluxo ausente", [] { Json p = playbook_completo(); p["fluxos"].erase("abrir_processo"); return p; },
       [] {},
       R"({"ok":false,"resultado":null,"erro":"playbook de TJSP não tem fluxo abrir_processo","metricas":{"duracao_ms":1,)" +
           metricas_zero + R"("passo_que_quebrou":null,"pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})"},
      {"fluxo vazio", [&] { return fluxo(Json::array()); }, [] {},
       R"({"ok":false,"resultado":null,"erro":"playbook do TJSP não tem asserção em abrir_processo: não dá para distinguir processo lido de tela de login","metricas":{"duracao_ms":1,)" +
           metricas_zero + R"("passo_que_quebrou":null,"pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})"},
      {"freio", [] { return playbook_completo(); }, [this] { erro_freio = "freio de rede não aplicado (x)"; },
       R"J({"ok":false,"resultado":null,"erro":"freio de rede não aplicado (x)","metricas":{"duracao_ms":1,)J" +
           metricas_zero + R"("passo_que_quebrou":null,"pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})"},
      {"interdição", [&] {
         return fluxo(Json::parse(R"([{"acao":"esperar","seletor":"#capa"},{"acao":"navegar","url":"https://tj.jus.br/peticionar"}])"));
       }, [] {}, ""},
      {"não cumpriu", [&] {
         // `#nunca` is not in the fake tab, so the wait runs to its limit.
         return fluxo(Json::parse(R"([{"acao":"navegar","url":"https://tj.jus.br/p","espera":"#nunca","teto_ms":500,"senao":"pedir_intervencao"}])"));
       }, [] {},
       R"J({"ok":false,"resultado":null,"erro":"passo Navegar:https://tj.jus.br/p não se cumpriu (senao=PedirIntervencao)","metricas":{"duracao_ms":500,)J" +
           metricas_zero + R"("passo_que_quebrou":"Navegar:https://tj.jus.br/p","pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})"},
      {"validação recusa", [] { return playbook_completo(); }, [this] { numero_mostrado = "0009999-56.2024.8.26.0100"; },
       R"({"ok":false,"resultado":null,"erro":"O número do processo exibido no tribunal não corresponde à consulta solicitada.","metricas":{"duracao_ms":1,)"
       R"("modo":"playbook","passos_executados":4,"passo_que_quebrou":null,"pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})"},
      {"aceito", [] { return playbook_completo(); }, [] {},
       R"({"ok":true,"resultado":{"capa":{"vara":"1ª Vara"},"movimentacoes":[],"numero_cnj":"0001234-56.2024.8.26.0100",)"
       R"("pecas":[{"conteudo_base64":"JVBERi0xLg==","nome":"a"},{"conteudo_base64":"JVBERi0xLjQK","nome":"b"}]},"erro":null,)"
       R"("metricas":{"duracao_ms":1,"modo":"playbook","passos_executados":4,"passo_que_quebrou":null,"pecas_baixadas":2,"bytes_baixados":16,"interdicao_atingida":null}})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Undoes what the previous row scripted. The registry is not reset, so the rows share the
    // court's session.
    erro_freio.reset();
    numero_mostrado = kNumero;
    c.preparar();
    auto saida = rodar(job_carregado(c.playbook()));
    ASSERT_TRUE(saida) << saida.error();
    if (c.nome == "interdição") {
      EXPECT_FALSE(saida->ok);
      ASSERT_TRUE(saida->metricas.interdicao_atingida);
      const std::string t = *saida->metricas.interdicao_atingida;
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(saida->erro, "Passo abortado por interdição (" + t + "). Nenhum ato foi praticado.");
      // The wait before the refused step can be met, as `#capa` exists, yet a refusal reports no
      // completed steps.
      EXPECT_EQ(saida->metricas.passos_executados, 0u);
      EXPECT_FALSE(saida->metricas.passo_que_quebrou);
      // Refused before it reached the tab.
      for (const auto& ch : aba->chamadas) EXPECT_EQ(ch.find("peticionar"), std::string::npos) << ch;
    } else {
      // The whole text is compared, so nulls and the order of the keys count. A result refused by
      // the validation still reports its 4 steps, but 0 documents and 0 bytes.
      EXPECT_EQ(escrever_resultado_job(*saida), c.esperado);
    }
  }
}

TEST_F(ExecutarJobTeste, PdpjOuEsperaVaziaContamComoAssercao) {
  // The first flow has no `espera` at all, and the second has one that is empty. Both count as
  // able to tell a process from a login page.
  for (const char* passos : {R"([{"acao":"pdpj"}])",
                             R"([{"acao":"navegar","url":"https://tj.jus.br/p","espera":"","teto_ms":100}])"}) {
    Json p = playbook_completo();
    p["fluxos"]["abrir_processo"] = Json::parse(passos);
    auto saida = rodar(job_carregado(p));
    ASSERT_TRUE(saida);
    // They run (and fail against the scripted tab) instead of being refused.
    EXPECT_FALSE(saida->erro.value_or("").starts_with("playbook do TJSP não tem asserção")) << passos;
    EXPECT_FALSE(saida->ok);
  }
}

TEST_F(ExecutarJobTeste, SessaoDoTribunalDepoisDeCadaJob) {
  // A success confirms the session and stores the keep-alive address.
  auto saida = rodar(job_carregado(playbook_completo()));
  ASSERT_TRUE(saida && saida->ok);
  ASSERT_EQ(registro.sessoes.size(), 1u);
  SessaoTribunal& s = registro.sessoes.at("TJSP");
  // The clock does not move after the job ends, so the times can be compared exactly.
  EXPECT_EQ(s.sessao_confirmada, tempo.agora());
  EXPECT_EQ(s.ultimo_uso, tempo.agora());
  EXPECT_EQ(s.url_sessao, "https://tj.jus.br/sessao");
  // The runner puts its own `logout` in front of the playbook's strings and keeps `Logout` as
  // well, since the two differ in case.
  EXPECT_EQ(freios, std::vector<std::string>{"chrome-1:logout,Logout,/peticionar"});

  // Reused as it is; a playbook without a session flow clears the address,
  // one without nunca_url switches the brake off, and a failure that asks for
  // the user withdraws the confirmation without marking the use.
  tempo.avancar(std::chrono::seconds(40));
  Json p = playbook_completo();
  p["fluxos"].erase("verificar_sessao");
  p["interdicoes"]["nunca_url"] = Json::array();
  p["fluxos"]["abrir_processo"][0]["senao"] = "pedir_intervencao";
  // Without this element the first step waits its 100 ms and fails, which brings its `senao` into
  // play.
  aba->elementos.erase("#capa");
  p["fluxos"]["abrir_processo"][0]["teto_ms"] = 100;
  // Copied before the job, because `s` refers to the entry in the registry that the job changes.
  const base::Instante uso = s.ultimo_uso;
  saida = rodar(job_carregado(p));
  ASSERT_TRUE(saida);
  EXPECT_FALSE(saida->ok);
  // Still one start: a failed job does not cost the court its Chrome.
  EXPECT_EQ(perfis.size(), 1u);
  EXPECT_FALSE(s.sessao_confirmada);
  EXPECT_EQ(s.ultimo_uso, uso);
  EXPECT_FALSE(s.url_sessao);
  // With an empty `nunca_url` the runner leaves out its own `logout` too, so the list is really
  // empty.
  EXPECT_EQ(freios.back(), "chrome-1:");

  // A failure that only asks for mapping marks the use and keeps things.
  p["fluxos"]["abrir_processo"][0]["senao"] = "cartografar";
  // The job before withdrew the confirmation, so an old value is put back to see whether this one
  // leaves it alone.
  s.sessao_confirmada = uso;
  saida = rodar(job_carregado(p));
  EXPECT_EQ(s.sessao_confirmada, uso);
  // The 100 ms wait of the failed step is already enough to make the new time later.
  EXPECT_GT(s.ultimo_uso, uso);
}

TEST_F(ExecutarJobTeste, ChromeMortoESubstituidoUmaVez) {
  ASSERT_TRUE(rodar(job_carregado(playbook_completo()))->ok);
  // Found dead before the job: a new Chrome, nothing else tried on the old.
  mortas.insert("chrome-1");
  ASSERT_TRUE(rodar(job_carregado(playbook_completo()))->ok);
  EXPECT_EQ(perfis.size(), 2u);
  EXPECT_EQ(registro.sessoes.at("TJSP").chrome.aba->id_alvo(), "chrome-2");
  EXPECT_EQ(freios.back(), "chrome-2:logout,Logout,/peticionar");

  // Dies under the brake: one new Chrome for this job, then the brake again.
  ganchos.aplicar_freio = [this](const SessaoChrome& s, const std::vector<std::string>&)
      -> base::Tarefa<base::Resultado<void>> {
    freios.push_back(s.aba->id_alvo());
    // chrome-2 is alive when the job begins and is marked dead inside the brake call. The runner
    // therefore learns of it only from the failure, and has to ask `viva` again to tell a dead
    // Chrome from a brake that was refused.
    if (s.aba->id_alvo() != "chrome-3") {
      mortas.insert(s.aba->id_alvo());
      co_return base::falha("freio de rede não aplicado (conexão fechada)");
    }
    co_return base::Resultado<void>{};
  };
  freios.clear();
  ASSERT_TRUE(rodar(job_carregado(playbook_completo()))->ok);
  // One attempt on each Chrome: the dead one is not tried again and the new one gets its own brake
  // before any step runs.
  EXPECT_EQ(freios, (std::vector<std::string>{"chrome-2", "chrome-3"}));

  // A brake that fails on a live Chrome is the job's failure, and the session stays.
  ganchos.aplicar_freio = [](const SessaoChrome&, const std::vector<std::string>&)
      -> base::Tarefa<base::Resultado<void>> { co_return base::falha("freio de rede não aplicado (x)"); };
  auto saida = rodar(job_carregado(playbook_completo()));
  EXPECT_EQ(saida->erro, "freio de rede não aplicado (x)");
  // chrome-3 is not in `mortas`, so the failure is not taken for a dead Chrome and nothing is
  // started.
  EXPECT_EQ(perfis.size(), 3u);
  EXPECT_EQ(registro.sessoes.at("TJSP").chrome.aba->id_alvo(), "chrome-3");

  // A closed court tab that its Chrome will not replace: a new Chrome.
  ganchos.aplicar_freio = [](const SessaoChrome&, const std::vector<std::string>&)
      -> base::Tarefa<base::Resultado<void>> { co_return base::Resultado<void>{}; };
  // This hook fails for any session it is given, so the job can pass only because the new Chrome
  // is not held to it.
  ganchos.garantir_aba = [](SessaoChrome&) -> base::Tarefa<base::Resultado<void>> {
    co_return base::falha("Target.createTarget recusado");
  };
  ASSERT_TRUE(rodar(job_carregado(playbook_completo()))->ok);
  EXPECT_EQ(perfis.size(), 4u);
  EXPECT_EQ(registro.sessoes.at("TJSP").chrome.aba->id_alvo(), "chrome-4");
}

TEST(BytesEstimados, SemDecodificar) {
  struct Caso {
    Json peca;
    std::uint64_t bytes;
  };
  // Each group of four characters stands for 3 bytes, less one for each padding sign: 8 characters
  // give 6, and with == they give 4. A text shorter than one group gives 0. Four padding signs
  // would take 3 below zero, and since the count is unsigned it has to stop at 0. A value that is
  // not text, a missing key and an item that is not an object give 0 as well.
  const std::vector<Caso> casos = {
      {{{"conteudo_base64", "AAAAAA=="}}, 4}, {{{"conteudo_base64", "AAAAAAAA"}}, 6},
      {{{"conteudo_base64", "AAA"}}, 0},      {{{"conteudo_base64", "===="}}, 0},
      {{{"conteudo_base64", 12}}, 0},         {{{"nome", "x"}}, 0},
      {"AAAA", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(bytes_estimados(c.peca), c.bytes) << c.peca.dump();
}

}  // namespace
}  // namespace lexoria
