/*
 * Checks how steps are judged, run and recorded, using a fake tab that logs the calls made on it,
 * so no browser is needed. A test fills the fake's elements or its evaluation callback, hands a
 * step to executar, and compares the outcome text, the log and the collected data. The log is
 * compared in order, because that shows whether a refusal came before the action it has to stop.
 * The step works on a copy of the data, which comes back with the outcome, while the fake stays
 * with the test to be read afterwards.
 */
#include "src/motor/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/motor/aba_falsa_test_support.h"

namespace lexoria {
namespace {

using teste::AbaFalsa;
using teste::ElementoFalso;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One entry in each of the three lists, so a refusal's text tells which kind of rule matched. The
// expected texts repeat these entries letter for letter, so a change here must be made there too.
Interdicoes regras() {
  Interdicoes r;
  r.nunca_clicar = {"#apagar"};
  r.nunca_texto = {"Excluir"};
  r.nunca_url = {"logout"};
  return r;
}

// Leaves all else at its default. Several expected texts depend on that, such as the fallback
// Cartografar when a step names none.
Passo passo_de(Acao acao) {
  Passo p;
  p.acao = acao;
  return p;
}

// dados is the state after the step, including whatever it held before.
struct Execucao {
  std::string resultado;
  DadosColetados dados;
};

// dados is taken by value: the step changes this copy and the caller's map stays as it was. That
// lets the failure test compare the result with its own antes.
Execucao executar(std::shared_ptr<AbaFalsa> aba, const Passo& passo,
                  const Interdicoes& interdicoes = regras(),
                  VariaveisProcesso variaveis = {{"cnj", "0001234-56.2024.8.26.0100"},
                                                 {"base_url", "https://esaj.tj.jus.br"}},
                  DadosColetados dados = {}) {
  // Capturing by reference works because teste::rodar hands back the finished result, so the
  // coroutine is done before the parameters go out of scope.
  auto r = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
    co_return co_await executar_passo(aba, interdicoes, passo, variaveis, dados);
  });
  return {teste::descrever(r), std::move(dados)};
}

// Builds what the page would answer when asked for its download links: alvos(2) gives targets
// ending in /doc/0 and /doc/1, with an empty id and the same name.
Json alvos(int n, const std::string& base = "https://esaj.tj.jus.br/doc/") {
  Json lista = Json::array();
  for (int i = 0; i < n; ++i) {
    lista.push_back({{"url", base + std::to_string(i)}, {"id", ""}, {"nome", "d.pdf"}});
  }
  return lista;
}

// Download steps probe element i for target i, so a test usually pairs links(n) with alvos(n).
std::vector<ElementoFalso> links(int n) { return std::vector<ElementoFalso>(n, {"Baixar"}); }

// Every failure of a step: its outcome, text and what reached the tab. A
// refused step must reach nothing but the probe, and no failure may touch
// the data collected before it.
struct CasoFalha {
  std::string nome;
  Passo passo;
  Interdicoes interdicoes;
  // Sets up the fake tab before the step runs: its elements, its errors or its answers to scripts.
  std::function<void(AbaFalsa&)> preparar;
  std::string esperado;
  // The complete log in order. An empty list means that the step was refused without touching the
  // tab.
  std::vector<std::string> chamadas;
};

TEST(ExecutarPasso, CadaFalhaTemSeuTextoENaoFazNadaAlemDoPreciso) {
  auto com = [](Acao acao, auto ajustar) {
    Passo p = passo_de(acao);
    ajustar(p);
    return p;
  };
  auto nada = [](AbaFalsa&) {};
  // The first row shows that variables are filled before the URL is judged and that case does not
  // matter: "/LOGOUT" meets the rule "logout". Without a url the refusal quotes an empty address,
  // so its text ends after the colon. A click's refusal names the rule as written in the playbook,
  // "Excluir", even though the button says "EXCLUIR".
  const std::vector<CasoFalha> casos = {
      {"navegar interditado",
       com(Acao::navegar, [](Passo& p) { p.url = "{{base_url}}/LOGOUT?x=1"; }), regras(), nada,
       "Interdicao nunca_url: logout", {}},
      {"navegar sem regras", com(Acao::navegar, [](Passo& p) { p.url = "https://a.jus.br"; }),
       Interdicoes{}, nada, "Interdicao playbook sem interdições declaradas", {}},
      {"navegar sem url", passo_de(Acao::navegar), regras(), nada,
       "Interdicao esquema não é http/https: ", {}},
      {"navegar com erro do navegador",
       com(Acao::navegar, [](Passo& p) { p.url = "https://a.jus.br/x"; }), regras(),
       [](AbaFalsa& a) { a.erro_navegar = base::Erro("net::ERR_NAME_NOT_RESOLVED"); },
       "Erro net::ERR_NAME_NOT_RESOLVED", {"navegar https://a.jus.br/x"}},
      {"clicar em elemento que casa com nunca_clicar",
       com(Acao::clicar, [](Passo& p) { p.seletor = "button.x"; }), regras(),
       [](AbaFalsa& a) {
         // The third value lists the selectors the element matches. The label "Salvar" breaks no
         // text rule, so the refusal can only come from this list. Where a later row gives nullopt
         // instead, the probe could not tell, and every rule counts as matched.
         a.elementos["button.x"] = {{"Salvar", false, std::vector<std::string>{"#apagar"}}};
       },
       "Interdicao nunca_clicar: #apagar", {"sonda button.x 0"}},
      {"clicar em texto interditado",
       com(Acao::clicar, [](Passo& p) { p.seletor = "button.x"; }), regras(),
       [](AbaFalsa& a) { a.elementos["button.x"] = {{"  EXCLUIR  processo"}}; },
       "Interdicao nunca_texto: Excluir", {"sonda button.x 0"}},
      {"sonda sem casou conta todas as regras",
       com(Acao::clicar, [](Passo& p) { p.seletor = "button.x"; }), regras(),
       [](AbaFalsa& a) { a.elementos["button.x"] = {{"Ver", false, std::nullopt}}; },
       "Interdicao nunca_clicar: #apagar", {"sonda button.x 0"}},
      {"clicar sem regras em elemento existente",
       com(Acao::clicar, [](Passo& p) { p.seletor = "a"; }), Interdicoes{},
       [](AbaFalsa& a) { a.elementos["a"] = {{"Ver"}}; },
       "Interdicao playbook sem interdições declaradas", {"sonda a 0"}},
      {"clicar sem elemento",
       com(Acao::clicar,
           [](Passo& p) {
             // Set to something other than the default, to show that the outcome carries the
             // step's own fallback. The rules are empty here, yet the missing element is what gets
             // reported, because there is nothing to judge.
             p.seletor = "#nada";
             p.senao = Senao::pedir_intervencao;
           }),
       Interdicoes{}, nada, "NaoCumpriu Clicar:#nada PedirIntervencao",
       {"sonda #nada 0", "buscar #nada"}},
      {"sonda com exceção na página", com(Acao::clicar, [](Passo& p) { p.seletor = "a[" ; }),
       regras(),
       [](AbaFalsa& a) { a.erro_sonda = base::Erro("SyntaxError: 'a[' is not a valid selector"); },
       "Erro SyntaxError: 'a[' is not a valid selector", {"sonda a[ 0"}},
      {"digitar sem elemento", com(Acao::digitar, [](Passo& p) { p.seletor = "#cnj"; }),
       regras(), nada, "NaoCumpriu Digitar:#cnj Cartografar", {"buscar #cnj"}},
      {"baixar com 11 links",
       com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }), regras(),
       [](AbaFalsa& a) {
         // One more than the limit of 10. The count is checked before the first probe, so the log
         // holds only the reading of the targets.
         a.ao_avaliar = [](const std::string&, const std::string&) { return alvos(11); };
       },
       "Erro A consulta precisa devolver entre 1 e 10 PDFs por coleta.", {"avaliar alvos"}},
      {"baixar sem links", com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }), regras(),
       [](AbaFalsa& a) {
         // An empty list falls below the lower limit and gives the same text as too many; a
         // download step that finds nothing is a failure, not an empty result.
         a.ao_avaliar = [](const std::string&, const std::string&) { return Json::array(); };
       },
       "Erro A consulta precisa devolver entre 1 e 10 PDFs por coleta.", {"avaliar alvos"}},
      {"baixar link sem url", com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }),
       regras(),
       [](AbaFalsa& a) {
         // The elements exist, so the first probe succeeds and the error comes from the missing
         // url. The step stops there, and the second link is not probed.
         a.elementos["a.doc"] = links(2);
         a.ao_avaliar = [](const std::string&, const std::string&) {
           Json l = alvos(2);
           l[0].erase("url");
           return l;
         };
       },
       "Erro Documento sem URL de download", {"avaliar alvos", "sonda a.doc 0"}},
      {"baixar com o terceiro link interditado",
       com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }), regras(),
       [](AbaFalsa& a) {
         // The first two targets are fine, yet the log has no download: all targets are judged
         // before any file is fetched, so one refused link stops the whole batch.
         a.elementos["a.doc"] = links(4);
         a.ao_avaliar = [](const std::string&, const std::string&) {
           Json l = alvos(4);
           l[2]["url"] = "https://esaj.tj.jus.br/logout";
           return l;
         };
       },
       "Interdicao nunca_url: logout",
       {"avaliar alvos", "sonda a.doc 0", "sonda a.doc 1", "sonda a.doc 2"}},
      {"baixar com o segundo elemento interditado",
       com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }), regras(),
       [](AbaFalsa& a) {
         // Here it is the element's text that is refused and not its URL. The third link is never
         // probed, since judging ends at the first refusal.
         a.elementos["a.doc"] = {{"Petição"}, {"Excluir peça"}, {"Sentença"}};
         a.ao_avaliar = [](const std::string&, const std::string&) { return alvos(3); };
       },
       "Interdicao nunca_texto: Excluir", {"avaliar alvos", "sonda a.doc 0", "sonda a.doc 1"}},
      {"baixar recusado pela página",
       com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }), regras(),
       [](AbaFalsa& a) {
         // The callback runs twice, first for the targets and then for the download, and tells the
         // two apart by tipo. An object with "erro" in place of a list becomes the step's error.
         a.elementos["a.doc"] = links(1);
         a.ao_avaliar = [](const std::string& tipo, const std::string&) -> Json {
           if (tipo == "alvos") return alvos(1);
           return {{"erro", "Download fora da origem autenticada do tribunal."}};
         };
       },
       "Erro Download fora da origem autenticada do tribunal.",
       {"avaliar alvos", "sonda a.doc 0", "avaliar baixar"}},
      {"baixar sem regras", com(Acao::baixar, [](Passo& p) { p.seletor = "a.doc"; }),
       Interdicoes{},
       [](AbaFalsa& a) {
         // The link itself is harmless, so the refusal comes only from the playbook having no
         // rules, and it comes before the download.
         a.elementos["a.doc"] = links(1);
         a.ao_avaliar = [](const std::string&, const std::string&) { return alvos(1); };
       },
       "Interdicao playbook sem interdições declaradas", {"avaliar alvos", "sonda a.doc 0"}},
      {"extrair com exceção na página", com(Acao::extrair, [](Passo& p) { p.seletor = "td"; }),
       regras(),
       [](AbaFalsa& a) {
         // Wrapped as a Resultado so that the callback returns a failed evaluation and not a Json
         // value; its text becomes the outcome unchanged.
         a.ao_avaliar = [](const std::string&, const std::string&) {
           return base::Resultado<Json>(base::falha("TypeError: x is null"));
         };
       },
       "Erro TypeError: x is null", {"avaliar extrair"}},
      {"pdpj com URL interditada", passo_de(Acao::pdpj),
       Interdicoes{.nunca_url = {"processos/"}}, nada, "Interdicao nunca_url: processos/", {}},
      {"pdpj sem regras", passo_de(Acao::pdpj), Interdicoes{}, nada,
       "Interdicao playbook sem interdições declaradas", {}},
      {"pdpj com erro em texto", passo_de(Acao::pdpj), regras(),
       [](AbaFalsa& a) {
         // The answer holds an error and a list of pieces at once. The error wins and nothing is
         // merged, so the old "pecas" must survive.
         a.ao_avaliar = [](const std::string&, const std::string&) {
           return Json{{"erro", "A sessão do jus.br expirou."}, {"pecas", Json::array()}};
         };
       },
       "Erro A sessão do jus.br expirou.", {"avaliar pdpj"}},
      {"pdpj com erro que não é texto", passo_de(Acao::pdpj), regras(),
       [](AbaFalsa& a) {
         // An error that is not a string cannot be shown as text, so the step falls back to a
         // fixed sentence and the 42 is lost.
         a.ao_avaliar = [](const std::string&, const std::string&) {
           return Json{{"erro", 42}};
         };
       },
       "Erro Falha na consulta ao jus.br.", {"avaliar pdpj"}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // A new fake for each case, so neither the log nor the elements carry over.
    auto aba = std::make_shared<AbaFalsa>();
    caso.preparar(*aba);
    // Holds both default keys, "pecas" for downloads and "dados" for extraction, so a failed step
    // that wrote to either one would be noticed.
    const DadosColetados antes = {{"pecas", Json::array({1})}, {"dados", "x"}};
    auto e = executar(aba, caso.passo, caso.interdicoes,
                      {{"cnj", "0001234-56.2024.8.26.0100"},
                       {"base_url", "https://esaj.tj.jus.br"}},
                      antes);
    EXPECT_EQ(e.resultado, caso.esperado);
    EXPECT_EQ(aba->chamadas, caso.chamadas);
    EXPECT_EQ(e.dados, antes);
  }
}

TEST(ExecutarPasso, NavegarPreencheAsVariaveisDaUrl) {
  auto aba = std::make_shared<AbaFalsa>();
  Passo p = passo_de(Acao::navegar);
  // cnj and base_url are known and get filled in; outra is not, and its marker stays in the URL as
  // written instead of becoming empty or failing the step.
  p.url = "{{base_url}}/cpopg/show.do?processo={{cnj}}&x={{outra}}";
  EXPECT_EQ(executar(aba, p).resultado, "ok");
  EXPECT_THAT(aba->chamadas,
              ElementsAre("navegar https://esaj.tj.jus.br/cpopg/show.do?processo="
                          "0001234-56.2024.8.26.0100&x={{outra}}"));
}

TEST(ExecutarPasso, ClicarSondaEClicaNoPrimeiroElemento) {
  auto aba = std::make_shared<AbaFalsa>();
  // The second match carries a forbidden text. The step still succeeds, because only the first
  // element, index 0, is probed and clicked.
  aba->elementos["button.buscar"] = {{"Consultar"}, {"Excluir"}};
  Passo p = passo_de(Acao::clicar);
  p.seletor = "button.buscar";
  EXPECT_EQ(executar(aba, p).resultado, "ok");
  EXPECT_THAT(aba->chamadas, ElementsAre("sonda button.buscar 0", "buscar button.buscar",
                                         "clicar button.buscar"));
}

TEST(ExecutarPasso, DigitarFocaEInsereSemJulgarNemLimpar) {
  auto aba = std::make_shared<AbaFalsa>();
  aba->elementos["#numero"] = {{"", false}};
  Passo p = passo_de(Acao::digitar);
  p.seletor = "#numero";
  p.valor = "{{cnj}}";
  // Typing is not a click: even a playbook without rules types.
  EXPECT_EQ(executar(aba, p, Interdicoes{}).resultado, "ok");
  // There is no "sonda" entry, so the field was not judged, and none that clears it before the
  // text goes in.
  EXPECT_THAT(aba->chamadas, ElementsAre("buscar #numero", "focar #numero",
                                         "inserir 0001234-56.2024.8.26.0100"));
}

TEST(ExecutarPasso, ExtrairGuardaNoDestinoOuEmDados) {
  struct Caso {
    std::optional<std::string> destino;
    std::string chave;
  };
  // The empty string is a key of its own: only a missing destination falls back to "dados".
  for (const auto& c : {Caso{std::nullopt, "dados"}, Caso{"", ""}, Caso{"partes", "partes"}}) {
    auto aba = std::make_shared<AbaFalsa>();
    aba->ao_avaliar = [](const std::string&, const std::string&) { return Json{"nova"}; };
    Passo p = passo_de(Acao::extrair);
    p.seletor = "td";
    p.destino = c.destino;
    // The key starts with an old value next to an unrelated one. The step must replace the first
    // and leave the second alone.
    auto e = executar(aba, p, Interdicoes{}, {}, {{c.chave, Json{"velha"}}, {"outra", 1}});
    EXPECT_EQ(e.resultado, "ok");
    EXPECT_EQ(e.dados, (DadosColetados{{c.chave, Json{"nova"}}, {"outra", 1}}));
  }
}

TEST(ExecutarPasso, ExtrairEscolheOScriptPeloComoExato) {
  struct Caso {
    std::optional<std::string> como;
    std::string marca;
  };
  // Each marca is a piece of the script expected for that mode, so rewording a script means
  // changing it here. The match is exact: "HTML" and the unknown "outro" both get the plain text
  // script.
  const std::vector<Caso> casos = {
      {std::nullopt, "innerText ?? '').trim());"}, {"texto", "innerText ?? '').trim());"},
      {"HTML", "innerText ?? '').trim());"},       {"outro", "innerText ?? '').trim());"},
      {"html", "outerHTML"},                       {"hrefs", "e.href"},
      {"tabela", "linha.children"},                {"campos", "querySelectorAll('[class]')"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.como.value_or("(nenhum)"));
    auto aba = std::make_shared<AbaFalsa>();
    Passo p = passo_de(Acao::extrair);
    p.seletor = "td";
    p.como = c.como;
    // The outcome is ignored; the test is about the script that was sent.
    executar(aba, p);
    // Must be an ASSERT, since the next line reads the first entry.
    ASSERT_EQ(aba->scripts.size(), 1u);
    EXPECT_THAT(aba->scripts[0], HasSubstr(c.marca));
  }
}

TEST(ExecutarPasso, BaixarSondaCadaAlvoEGuardaAsPecas) {
  // Runs once without a destination, where the pieces go to "pecas", and once with "anexos".
  for (const std::optional<std::string>& destino :
       {std::optional<std::string>{}, std::optional<std::string>{"anexos"}}) {
    auto aba = std::make_shared<AbaFalsa>();
    aba->elementos["a.doc"] = links(3);
    const Json baixados = Json::array({{{"id", nullptr}, {"nome", "a.pdf"}}});
    Json enviados;
    // Answers the first script with the targets and the next with the finished download, whose
    // text is kept to be checked at the end.
    aba->ao_avaliar = [&](const std::string& tipo, const std::string& script) -> Json {
      if (tipo == "alvos") return alvos(3);
      enviados = script;
      return baixados;
    };
    Passo p = passo_de(Acao::baixar);
    p.seletor = "a.doc";
    p.destino = destino;
    // Without a destination this old value has to be overwritten by the new list.
    auto e = executar(aba, p, regras(), {}, {{"pecas", "da consulta anterior"}});
    EXPECT_EQ(e.resultado, "ok");
    EXPECT_THAT(aba->chamadas, ElementsAre("avaliar alvos", "sonda a.doc 0", "sonda a.doc 1",
                                           "sonda a.doc 2", "avaliar baixar"));
    EXPECT_EQ(e.dados[destino.value_or("pecas")], baixados);
    // The targets reach the download as one JSON list, exactly as read.
    EXPECT_THAT(enviados.get<std::string>(), HasSubstr("baixarPdfs(" + alvos(3).dump() + ")"));
  }
}

TEST(ExecutarPasso, PdpjJulgaAsDuasUrlsEJuntaAsChavesDaResposta) {
  auto aba = std::make_shared<AbaFalsa>();
  std::string script;
  aba->ao_avaliar = [&](const std::string&, const std::string& s) -> Json {
    script = s;
    // Each key of the answer is stored under its own name. "pecas" is in the old data too and gets
    // replaced, while "dados" is not in the answer and stays.
    return {{"numero_cnj", {"00012345620248260100"}},
            {"movimentacoes", Json::array()},
            {"pecas", Json::array({"nova"})}};
  };
  Passo p = passo_de(Acao::pdpj);
  // Reappears as the last argument of consultarPdpj in the script, which is how the page learns
  // its time limit.
  p.teto_ms = 2500;
  auto e = executar(aba, p, regras(), {{"cnj", "0001234-56.2024.8.26.0100"}},
                    {{"pecas", "velhas"}, {"dados", 1}});
  EXPECT_EQ(e.resultado, "ok");
  EXPECT_EQ(e.dados, (DadosColetados{{"dados", 1},
                                     {"movimentacoes", Json::array()},
                                     {"numero_cnj", {"00012345620248260100"}},
                                     {"pecas", Json::array({"nova"})}}));
  // The filled text, not only its digits, goes to the script.
  EXPECT_THAT(script, HasSubstr("consultarPdpj(\"0001234-56.2024.8.26.0100\", baixarPdfs, 2500)"));
}

TEST(ExecutarPasso, PdpjSemVariavelCnjMandaOMarcadorComoEsta) {
  auto aba = std::make_shared<AbaFalsa>();
  aba->ao_avaliar = [](const std::string&, const std::string&) { return Json::object(); };
  // With no variables the marker reaches the script unfilled and the step still counts as "ok",
  // since the fake's empty object holds no error. The 10000 below is the limit used when the step
  // sets none.
  EXPECT_EQ(executar(aba, passo_de(Acao::pdpj), regras(), {}).resultado, "ok");
  ASSERT_EQ(aba->scripts.size(), 1u);
  EXPECT_THAT(aba->scripts[0], HasSubstr("consultarPdpj(\"{{cnj}}\", baixarPdfs, 10000)"));
}

TEST(ExecutarPasso, EsperarUsaOTetoDoPasso) {
  auto aba = std::make_shared<AbaFalsa>();
  Passo p = passo_de(Acao::esperar);
  p.seletor = "#fim";
  p.teto_ms = 300;
  // steady_clock cannot be set back, so a change of the system time during the wait does not upset
  // the measurement.
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(executar(aba, p).resultado, "NaoCumpriu Esperar:#fim Cartografar");
  // Only a lower limit is checked: the step may not give up early, but a slow machine may take
  // longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(300));
  EXPECT_GE(aba->buscas, 1);

  // The same step on the same tab now finds its element, so the first outcome was due to the
  // element being absent.
  aba->elementos["#fim"] = {{"ok"}};
  EXPECT_EQ(executar(aba, p).resultado, "ok");
}

TEST(DestinoOuDados, DevolveODestinoMesmoVazio) {
  EXPECT_EQ(destino_ou_dados(std::nullopt), "dados");
  // An empty destination is returned as it is. The extraction test above relies on this when it
  // stores under the key "".
  EXPECT_EQ(destino_ou_dados(""), "");
  EXPECT_EQ(destino_ou_dados("capa"), "capa");
}

}  // namespace
}  // namespace lexoria
