// A court's Chrome started for real (headless through the test hook), its
// tab operations and the bearer hook, against a local HTTPS portal.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>


#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "base/arvore_processos.h"
#include "src/navegador/chromium_test_support.h"
#include "src/navegador/lancamento.h"
#include "src/navegador/processos.h"

namespace lexoria {
namespace {

using namespace teste;

// The field starts as "ab" and the button copies its current value into the output, so a test can
// see what typing did. The 3000px block pushes the button below the 600px viewport. The title has
// 10 characters, a number the evaluation table relies on.
constexpr const char* PAGINA_FORMULARIO = R"(<!doctype html>
<title>Formulário</title>
<input id="campo" value="ab">
<div style="height: 3000px"></div>
<button id="longe" onclick="document.getElementById('saida').textContent = 'clicou ' + document.getElementById('campo').value">Enviar</button>
<div id="saida"></div>
)";

// Alive and not a zombie waiting to be reaped.
bool processo_rodando(std::uint32_t pid) {
  return !base::processo_encerrado(static_cast<pid_t>(pid));
}

// An absent value and a JSON null differ here: the first expects an error, the second expects
// success with null.
struct CasoAvaliar {
  const char* script;
  std::optional<Json> valor;  // none: an error
};
// The rows cover a promise that is awaited, undefined read as null, a function that is called and
// awaited, a thrown error, a rejected promise and a syntax error. In the first row the inner list
// starts with a number, so it stays an array and the result is {"a": [1, "x"]}.
std::vector<CasoAvaliar> casos_avaliar() {
  return {
      {"new Promise(r => setTimeout(() => r({a: [1, 'x']}), 20))", Json{{"a", {1, "x"}}}},
      {"undefined", Json(nullptr)},
      {"async () => document.title.length", Json(10)},
      {"throw new Error('quebrou')", std::nullopt},
      {"Promise.reject(new Error('rejeitou'))", std::nullopt},
      {"(", std::nullopt},
  };
}

struct CasoBearer {
  std::string host;
  bool gancho;
};
// The accepted hosts are the domain itself and names below it at one or two levels. The rejected
// ones each break a different careless match: "xpdpj.jus.br" ends with the right text but has no
// dot before it, "pdpj.jus.br.outro.test" merely starts with it, and "pdpjxjus.br" would pass a
// pattern whose dot matches any character.
std::vector<CasoBearer> casos_bearer() {
  return {
      {"pdpj.jus.br", true},        {"portal.pdpj.jus.br", true},         {"a.b.pdpj.jus.br", true},
      {"xpdpj.jus.br", false},      {"pdpj.jus.br.outro.test", false},    {"pdpjxjus.br", false},
  };
}

class ChromiumReal : public ::testing::Test {
 protected:
  // The routes are added before the portal starts listening, and the hooks are set before any test
  // body starts a browser.
  void SetUp() override {
    LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
    definir_ganchos_teste_chrome(ganchos_chromium_teste());
    portal.servidor().Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PAGINA_FORMULARIO, "text/html; charset=utf-8");
    });
    portal.servidor().Get("/xhr", [](const httplib::Request&, httplib::Response& res) {
      // The page's function sends its argument in the Authorization header and resolves with the
      // response body. It listens for loadend, which also fires after a network error, so a failed
      // request yields an empty text instead of a promise that hangs.
      res.set_content(R"(<!doctype html><script>
        window.enviar = (valor) => new Promise((ok) => {
          const x = new XMLHttpRequest();
          x.open('GET', '/api?v=' + encodeURIComponent(valor));
          x.setRequestHeader('Authorization', valor);
          x.onloadend = () => ok(x.responseText);
          x.send();
        });
      </script>)",
                      "text/html");
    });
    // Echoing the header back shows that the value still reached the server unchanged while the
    // page's request was being observed.
    portal.servidor().Get("/api", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    portal.iniciar();
  }
  void TearDown() override { definir_ganchos_teste_chrome(std::nullopt); }

  PortalLocal portal{PortalLocal::Tipo::https};
  PastaTemporaria perfis{"lexoria-perfis"};
};

// No browser is started here: the argument vector is built and inspected directly, so this test
// needs no Chromium.
TEST(LinhaDeComando, ProducaoNuncaLevaHeadless) {
  auto config = configuracao_chrome("/perfis/tjsp");
  EXPECT_EQ(config.limite_lancamento, std::chrono::seconds(60));
  EXPECT_EQ(config.conexao.limite_comando, std::chrono::seconds(30));
  // Both values are tried because the last check ties the sandbox switch to them: it must be
  // present for root and absent otherwise.
  for (bool root : {false, true}) {
    auto argv = montar_linha_de_comando("/usr/bin/chromium", config, root);
    for (const auto& a : argv) EXPECT_EQ(a.find("headless"), std::string::npos) << a;
    EXPECT_EQ(argv[1], "--user-data-dir=/perfis/tjsp");
    for (const auto& nome : argumentos_chrome()) {
      EXPECT_NE(std::find(argv.begin(), argv.end(), "--" + nome), argv.end()) << nome;
    }
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--no-sandbox") != argv.end(), root);
  }
}

TEST_F(ChromiumReal, SobeNavegaOperaAAbaEEncerraMatandoOProcesso) {
  // Neither "TJSP" nor "novo" exists yet, so the start has to create nested folders. The directory
  // check below confirms it.
  const auto perfil = perfis.caminho() / "TJSP" / "novo";
  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfil);
    EXPECT_TRUE(sessao.has_value()) << (sessao ? "" : sessao.error().cadeia());
    CO_ASSERT(sessao.has_value());
    CO_ASSERT(sessao->pid.has_value());
    // The pid is copied out because the session is moved away and destroyed before the last checks
    // use it.
    const std::uint32_t pid = *sessao->pid;
    auto registrados = pids_registrados();
    EXPECT_NE(std::find(registrados.begin(), registrados.end(), pid), registrados.end());
    EXPECT_TRUE(std::filesystem::is_directory(perfil));
    auto& aba = *sessao->aba;

    auto nav = co_await aba.navegar(portal.origem("tribunal.test") + "/form");
    EXPECT_TRUE(nav.has_value()) << (nav ? "" : nav.error().mensagem());
    auto titulo = co_await aba.avaliar("document.title");
    EXPECT_EQ(titulo.value_or(Json()), "Formulário");
    auto largura = co_await aba.avaliar("[innerWidth, innerHeight]");
    EXPECT_EQ(largura.value_or(Json()).dump(), "[800,600]");

    // Typing adds at the caret that focus() leaves (the start) without
    // clearing the field.
    auto campo = co_await aba.buscar_elemento("#campo");
    CO_ASSERT(campo.has_value());
    CO_ASSERT((co_await aba.focar(*campo)).has_value());
    CO_ASSERT((co_await aba.inserir_texto("çã")).has_value());
    // The click is made by script, so the button's position far below the viewport does not matter
    // and no scrolling is needed.
    auto clique = co_await aba.avaliar("document.getElementById('longe').click()");
    EXPECT_TRUE(clique.has_value()) << (clique ? "" : clique.error().mensagem());
    auto saida = co_await aba.avaliar("document.getElementById('saida').textContent");
    EXPECT_EQ(saida.value_or(Json()), "clicou çãab");

    auto nenhum = co_await aba.buscar_elemento("#nao-existe");
    EXPECT_FALSE(nenhum.has_value());

    // All rows run in the same tab, so a row that fails in the page must leave the tab usable for
    // the next one.
    for (const auto& c : casos_avaliar()) {
      auto r = co_await aba.avaliar(c.script);
      EXPECT_EQ(r.has_value(), c.valor.has_value()) << c.script;
      if (r && c.valor) EXPECT_EQ(*r, *c.valor) << c.script;
    }
    auto erro = co_await aba.avaliar("throw new Error('quebrou')");
    if (!erro) {
      EXPECT_NE(erro.error().mensagem().find("quebrou"), std::string::npos);
    }
    Json argumentos = Json::array();
    argumentos.push_back(2);
    argumentos.push_back(3);
    // The element arrives as "this" and the array items as separate arguments. The parentheses
    // make 2 + 3 a numeric sum, giving "campo5"; arguments passed as strings would give "campo23".
    auto soma = co_await aba.chamar_funcao(*campo, "function(a, b) { return this.id + (a + b); }",
                                           argumentos);
    EXPECT_EQ(soma.value_or(Json()), "campo5");

    // A hash change has no loader; a refused connection is the browser's
    // error.
    EXPECT_TRUE((co_await aba.navegar(portal.origem("tribunal.test") + "/form#fim")).has_value());
    auto recusada = co_await aba.navegar("https://tribunal.test:1/");
    CO_ASSERT(!recusada.has_value());
    // Just the "ERR_" prefix is checked, so the test does not depend on which network error the
    // browser picks.
    EXPECT_NE(recusada.error().mensagem().find("ERR_"), std::string::npos) << recusada.error().mensagem();

    { SessaoChrome fim = std::move(*sessao); }
    // The temporary session above has been destroyed by now, so the pid must have left the
    // register and the process must have ended, with no extra wait.
    registrados = pids_registrados();
    EXPECT_EQ(std::find(registrados.begin(), registrados.end(), pid), registrados.end());
    EXPECT_FALSE(processo_rodando(pid));
  });
}

TEST_F(ChromiumReal, GanchoDoBearerSoNoDominioDaPlataforma) {
  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfis.caminho() / "PDPJ");
    CO_ASSERT(sessao.has_value());
    auto& aba = *sessao->aba;
    // One browser serves all hosts. Each navigation loads a new document with a fresh window
    // object, so a token kept for one host cannot show up in the check of the next.
    for (const auto& c : casos_bearer()) {
      auto nav = co_await aba.navegar(portal.origem(c.host) + "/xhr");
      EXPECT_TRUE(nav.has_value()) << c.host;
      // A value without "Bearer " is passed on but not kept.
      auto outro = co_await aba.avaliar("enviar('Basic abc')");
      EXPECT_EQ(outro.value_or(Json()), "Basic abc") << c.host;
      auto r = co_await aba.avaliar("enviar('Bearer tok.1').then(eco => [eco, window.__lexoriaBearer ?? null])");
      Json esperado = Json::array();
      esperado.push_back("Bearer tok.1");
      esperado.push_back(c.gancho ? Json("Bearer tok.1") : Json(nullptr));
      EXPECT_EQ(r.value_or(Json()), esperado) << c.host;
    }
  });
}

TEST_F(ChromiumReal, FalhasDeSubida) {
  rodar_coro([&]() -> Tarefa<void> {
    // A browser that ends before opening DevTools fails at once.
    auto ganchos = ganchos_chromium_teste();
    // This program exits at once and speaks no DevTools. The 5-second bound below shows that the
    // start notices the exit instead of waiting out its launch limit.
    ganchos.executavel = "/bin/false";
    definir_ganchos_teste_chrome(ganchos);
    auto antes = std::chrono::steady_clock::now();
    auto r = co_await subir_chrome(perfis.caminho() / "falso");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().mensagem(), "não consegui subir o Chrome — está instalado?");
    EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(5));

    // No executable anywhere.
    ganchos.executavel.reset();
    definir_ganchos_teste_chrome(ganchos);
    std::string path = getenv("PATH");
    setenv("PATH", "/nao-existe", 1);
    r = co_await subir_chrome(perfis.caminho() / "sem");
    // PATH is restored before the result is checked, because CO_ASSERT may leave the coroutine and
    // the later tests would inherit the broken value.
    setenv("PATH", path.c_str(), 1);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().mensagem().starts_with("configuração do Chrome inválida: nenhum navegador"))
        << r.error().mensagem();

    // The profile path is taken by a file.
    std::ofstream(perfis.caminho() / "arquivo") << "x";
    // A regular file cannot have children, so creating the folder fails. The expected message
    // carries the full requested path, not the part that blocked it.
    r = co_await subir_chrome(perfis.caminho() / "arquivo" / "TJSP");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().mensagem(), "criando perfil em " + (perfis.caminho() / "arquivo" / "TJSP").string());
  });
}

}  // namespace
}  // namespace lexoria
