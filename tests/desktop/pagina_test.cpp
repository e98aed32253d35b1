// The page in the real WebKitGTK: the window `main` built in this process,
// its bridge answered by a script instead of the agent, and the page read
// and driven through JavaScript.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app/janela.h"
#include "tests/desktop/ambiente_desktop.h"

namespace lexoria::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Each test loads the page in a JanelaPrincipal whose bridge commands go to `receber`, which logs
// the call and answers it from a table the test can rewrite at any moment. The test then acts on
// the page and reads it back through `js`. Everything runs on one thread, so the page moves only
// while `girar_ate` turns the GLib main context, and nearly every check is a wait or follows one.
// Answers needed during loading must be in the table before `abrir`; later ones can be swapped
// before the click or refresh that asks for them.
const std::string PAINEL = "https://app.lexoria.com.br/admin/configuracoes/agent-devices";

// Turns the main context until `pronto` holds. Given a condition that is never true, it becomes a
// fixed pause during which the page keeps working; the tests use that before asserting that
// something did not happen.
template <class F>
bool girar_ate(F pronto, std::chrono::milliseconds limite = 20s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    // Drains what is ready without blocking. A blocking iteration could sleep past `limite` when
    // no event comes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pronto()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, since the condition may have become true during the final
  // sleep.
  return pronto();
}

// Builds the full answer of `drive_estado`: paired, online, unmounted and idle. `ajustar` runs
// after the defaults, so a test names only the fields it changes, and the page still finds every
// other key.
OJson estado_drive(std::function<void(OJson&)> ajustar = {}) {
  OJson e;
  e["pareado"] = true;
  e["montado"] = false;
  e["montando"] = false;
  e["revogado"] = false;
  e["ponto_de_montagem"] = "/home/ana/Lexoria Drive";
  e["auto_montar"] = false;
  e["online"] = true;
  e["fase"] = "idle";
  e["detalhe"] = "";
  e["feito"] = 0;
  e["total"] = 0;
  e["ultima_sync"] = "";
  e["uso_offline"] = "";
  e["fixadas"] = OJson::array();
  e["erro"] = nullptr;
  if (ajustar) ajustar(e);
  return e;
}

struct Chamada {
  std::string comando;
  Json argumentos;
};

// The answer a scripted command gives; nullopt keeps the call waiting until
// the test answers it with `responder`.
using Roteiro = std::function<std::optional<RespostaComando>(const Json& argumentos)>;

// The answer is captured by value and copied out on each call, so one script entry serves a
// command however often the page repeats it.
Roteiro responde(RespostaComando r) {
  return [r](const Json&) { return std::optional<RespostaComando>(r); };
}
Roteiro falha(std::string texto) { return responde(std::unexpected(std::move(texto))); }
// An empty optional makes `receber` park the call in `pendentes_`, which freezes the page in its
// waiting state until `responder` is called.
Roteiro espera() {
  return [](const Json&) { return std::optional<RespostaComando>(); };
}

// Fixture with one window at a time and the scripted agent behind it. The script table is
// consulted on each call, so changing an entry after `abrir` affects the next call, not those
// already answered. The log keeps growing across windows until a test clears it.
class Pagina : public ::testing::Test {
 protected:
  // The defaults describe an unpaired computer with an unmounted Drive and no folders. Any command
  // left out of the table is answered with the unknown-command error.
  void SetUp() override {
    EXIGIR_DESKTOP();
    roteiro_["estado"] = responde(OJson{{"pareado", false}, {"nome", "PC-TESTE"}});
    roteiro_["drive_estado"] = responde(estado_drive());
    roteiro_["drive_pastas"] = responde(OJson::array());
  }
  // The window's callbacks capture `this` and use the members below, so the window goes while
  // those are still alive.
  void TearDown() override { janela_.reset(); }

  // Builds the window and loads the page with the current script.
  void abrir() {
    // `ao_sair_` is handed over here, when the window is built, so a test has to set it before
    // `abrir`. `falha_abridor_` is instead read through `this` at each opening and can change
    // later.
    janela_ = std::make_unique<JanelaPrincipal>(ConfigJanela{
        .endereco_painel = PAINEL,
        .versao = "0.3.8",
        .politica_seguranca = politica_da_pagina("https://app.lexoria.com.br"),
        .ao_comando = [this](Invocacao inv) { receber(std::move(inv)); },
        .abrir_url =
            [this](std::string_view url) -> base::Resultado<void> {
          aberturas_.emplace_back(url);
          if (falha_abridor_) return base::falha(*falha_abridor_);
          return {};
        },
        .ao_sair = ao_sair_,
    });
    // The page's timers are recorded instead of run, so the test ticks them.
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(janela_->visao());
    // Injected at document start, before the page's own scripts, so the page already finds the
    // replaced setInterval when it sets its timer. Each entry keeps the function and its period,
    // for the tests to check and call.
    WebKitUserScript* relogio = webkit_user_script_new(
        "window.__intervalos = [];"
        "window.setInterval = function (f, ms) { window.__intervalos.push({ f: f, ms: ms }); return 1; };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Has to come before the load: a script added later would miss this document's start. The
    // manager holds its own reference, so ours is dropped at once.
    webkit_user_content_manager_add_script(ucm, relogio);
    webkit_user_script_unref(relogio);
    webkit_web_view_load_uri(janela_->visao(), std::string(ENDERECO_PAGINA).c_str());
    janela_->mostrar();
    // A blank document can also report itself complete, so the page's own function must exist too.
    // In JavaScript `a && b` gives false or the value of `b`, so the result is either false or
    // "function", and only the latter passes.
    ASSERT_TRUE(girar_ate([&] { return js("document.readyState === 'complete' && typeof atualizarDrive")
                                           == "function"; }))
        << "a página não carregou";
    // The page's first question about pairing must have reached the bridge before a test goes on;
    // otherwise it could swap the script under that first call.
    ASSERT_TRUE(girar_ate([&] { return chamadas("estado") >= 1; }));
  }

  // Logs the call before choosing an answer, so `chamadas` and `ultima` also see calls that are
  // unknown or still waiting.
  void receber(Invocacao inv) {
    chamadas_.push_back({inv.comando, inv.argumentos});
    auto it = roteiro_.find(inv.comando);
    if (it == roteiro_.end()) {
      inv.responder(std::unexpected(erro_comando_desconhecido(inv.comando)));
      return;
    }
    // A scripted answer is given at once; an empty one moves the whole invocation, with its reply
    // channel, to the waiting list.
    if (auto r = it->second(inv.argumentos)) {
      inv.responder(*r);
    } else {
      pendentes_.push_back(std::move(inv));
    }
  }

  // Answers the oldest waiting call of `comando`.
  void responder(const std::string& comando, RespostaComando r) {
    // Calls are appended as they arrive, so the first match is the oldest. It is moved out and its
    // slot erased before the answer goes, so the list is already consistent when the reply runs.
    for (auto it = pendentes_.begin(); it != pendentes_.end(); ++it) {
      if (it->comando == comando) {
        auto inv = std::move(*it);
        pendentes_.erase(it);
        inv.responder(std::move(r));
        return;
      }
    }
    ADD_FAILURE() << "nenhuma chamada de " << comando << " esperando";
  }

  int chamadas(const std::string& comando) const {
    int n = 0;
    for (const auto& c : chamadas_) n += c.comando == comando;
    return n;
  }
  // Searches from the end, so it gives the newest arguments. Tests dereference the result
  // directly, which requires that they have first waited for the call to be logged.
  std::optional<Json> ultima(const std::string& comando) const {
    for (auto it = chamadas_.rbegin(); it != chamadas_.rend(); ++it) {
      if (it->comando == comando) return it->argumentos;
    }
    return std::nullopt;
  }

  // Evaluates `expressao` in the page and returns its value as JSON.
  Json js(const std::string& expressao) {
    struct Resultado {
      bool pronto = false;
      std::string json = "null";
      std::string erro;
    } r;
    // JSON carries every value back as one string: the text abc arrives as "abc" with its quotes
    // and parses to a JSON string. An expression without a value, such as a click(), stringifies
    // to undefined, which is no string, and so leaves the default "null".
    const std::string script = "JSON.stringify((function () { return (" + expressao + "); })())";
    // The length -1 means the script ends at its NUL, and the null world name selects the page's
    // own world, where its functions and the `window.__...` variables are visible.
    webkit_web_view_evaluate_javascript(
        janela_->visao(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer dados) {
          auto* r = static_cast<Resultado*>(dados);
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &e);
          if (!v) {
            r->erro = e->message;
            g_error_free(e);
          } else {
            if (jsc_value_is_string(v)) {
              char* s = jsc_value_to_string(v);
              r->json = s;
              g_free(s);
            }
            g_object_unref(v);
          }
          // Set last and on both branches, so an exception in the page ends the wait at once and
          // is reported with its message instead of running into the time limit.
          r->pronto = true;
        },
        &r);
    // The callback is dispatched by the main context, so the wait has to turn it. This may happen
    // inside another `girar_ate` whose condition calls `js`; the inner wait simply turns the same
    // context.
    if (!girar_ate([&] { return r.pronto; })) {
      ADD_FAILURE() << "sem resposta do JavaScript: " << expressao;
      return nullptr;
    }
    if (!r.erro.empty()) {
      ADD_FAILURE() << expressao << ": " << r.erro;
      return nullptr;
    }
    return Json::parse(r.json);
  }

  // The id is pasted between single quotes, so it must not contain one. A missing element raises
  // an error in the page, which `js` reports as a failure naming the expression.
  std::string texto(const std::string& id) { return js("document.getElementById('" + id + "').textContent"); }
  bool com_erro(const std::string& id) { return js("document.getElementById('" + id + "').classList.contains('erro')"); }
  // Looks only at the element's own hidden property. An element inside a hidden panel still counts
  // as visible here, so the panels are checked by their own ids.
  bool visivel(const std::string& id) { return js("!document.getElementById('" + id + "').hidden"); }
  bool desabilitado(const std::string& id) { return js("document.getElementById('" + id + "').disabled"); }
  bool marcado(const std::string& id) { return js("document.getElementById('" + id + "').checked"); }
  void clicar(const std::string& id) { js("document.getElementById('" + id + "').click()"); }
  // Returns at once if the text is already there. A test that expects the same text again, or one
  // left by an earlier step, clears the line first so that only a fresh write can match.
  bool esperar_texto(const std::string& id, const std::string& esperado) {
    return girar_ate([&] { return texto(id) == esperado; }, 5s);
  }

  // Opens the page on a paired computer: connected and Drive panels.
  void abrir_conectado() {
    roteiro_["estado"] = responde(OJson{{"pareado", true}, {"nome", "ESCRITORIO-ANA"}});
    abrir();
    // Waits for exactly one folder listing. A second opening in the same test therefore needs
    // `chamadas_` cleared first, or the count starts at one and goes past the target.
    ASSERT_TRUE(girar_ate([&] { return visivel("painel-drive") && chamadas("drive_pastas") == 1; }));
  }

  // Answers by command name, matched exactly, including upper and lower case.
  std::map<std::string, Roteiro> roteiro_;
  std::vector<Chamada> chamadas_;
  // Calls answered by `espera`, oldest first, each still able to reply.
  std::vector<Invocacao> pendentes_;
  std::vector<std::string> aberturas_;
  std::optional<std::string> falha_abridor_;
  std::function<void()> ao_sair_;
  // Declared last, hence destroyed first, before the containers its callbacks write to.
  std::unique_ptr<JanelaPrincipal> janela_;
};

TEST_F(Pagina, CodigoDePareamentoSoComOitoDigitos) {
  abrir();
  EXPECT_TRUE(visivel("painel-parear"));
  EXPECT_FALSE(visivel("painel-conectado"));
  EXPECT_EQ(js("document.activeElement.id"), "codigo");
  // Seven refusals: one digit short, letters, one digit over, a letter among digits, empty, a
  // blank in the middle that trimming cannot remove, and eight full-width digits, which are digits
  // in Unicode but not 0 to 9.
  for (std::string codigo : {"1234567", "abcdefgh", "123456789", "1234a678", "", "12 45678", "１２３４５６７８"}) {
    SCOPED_TRACE(codigo);
    // `dump` turns the code into a quoted and escaped JavaScript literal, so any text can be
    // pasted into the script.
    js("document.getElementById('codigo').value = " + Json(codigo).dump());
    js("document.getElementById('status').textContent = ''");
    clicar("parear");
    EXPECT_TRUE(esperar_texto("status", "Código deve ter 8 dígitos numéricos."));
    EXPECT_TRUE(com_erro("status"));
    EXPECT_FALSE(desabilitado("parear"));
  }
  // The refusals happened in the page; not one of the seven codes reached the bridge.
  EXPECT_EQ(chamadas("parear"), 0);

  // Blanks around the digits are trimmed; while the call runs the button
  // is off and the line says so.
  roteiro_["parear"] = espera();
  // The doubled backslash reaches JavaScript as \t, a tab. The leading zero has to survive too, so
  // the code must travel as a string and never as a number.
  js("document.getElementById('codigo').value = '  01234567 \\t'");
  clicar("parear");
  ASSERT_TRUE(girar_ate([&] { return chamadas("parear") == 1; }));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*ultima("parear"), (Json{{"codigo", "01234567"}}));
  EXPECT_EQ(texto("status"), "Pareando...");
  EXPECT_FALSE(com_erro("status"));
  EXPECT_TRUE(desabilitado("parear"));

  // A failure on a computer still unpaired: the error, and the button back.
  responder("parear", std::unexpected(std::string("Código inválido ou expirado.")));
  EXPECT_TRUE(esperar_texto("status", "Falha: Código inválido ou expirado."));
  EXPECT_TRUE(com_erro("status"));
  EXPECT_FALSE(desabilitado("parear"));
  EXPECT_TRUE(visivel("painel-parear"));
}

TEST_F(Pagina, PareamentoQueFalhaMasDeixouOComputadorPareadoVaiParaConectado) {
  abrir();
  // Changed only after the page has loaded as unpaired. The command fails while `estado` now says
  // paired, so the connected panel can appear only if the page asks again after the error instead
  // of trusting it.
  roteiro_["parear"] = falha("tempo esgotado");
  roteiro_["estado"] = responde(OJson{{"pareado", true}, {"nome", "ESCRITORIO-ANA"}});
  js("document.getElementById('codigo').value = '12345678'");
  clicar("parear");
  ASSERT_TRUE(girar_ate([&] { return visivel("painel-conectado"); }));
  EXPECT_FALSE(visivel("painel-parear"));
  EXPECT_EQ(texto("nome-do-pc"), "ESCRITORIO-ANA");
  EXPECT_TRUE(girar_ate([&] { return visivel("painel-drive") && chamadas("drive_pastas") == 1; }));
}

TEST_F(Pagina, PareamentoBemSucedidoMostraONomeDoComputadorEFocoRefazAVerificacao) {
  abrir();
  roteiro_["parear"] = responde(OJson(nullptr));
  js("document.getElementById('codigo').value = '12345678'");
  clicar("parear");
  ASSERT_TRUE(girar_ate([&] { return visivel("painel-conectado"); }));
  // The script's `estado` still says unpaired here, so the panel follows from the success of
  // `parear`, while the name is the one `estado` gives.
  EXPECT_EQ(texto("nome-do-pc"), "PC-TESTE");

  // Another page, still unpaired, learns of a pairing done elsewhere when the
  // window gains focus.
  janela_.reset();
  // Without this the calls of the first window would satisfy `abrir`'s wait for `estado` before
  // the new page had asked anything.
  chamadas_.clear();
  roteiro_["estado"] = responde(OJson{{"pareado", false}, {"nome", "PC"}});
  abrir();
  roteiro_["estado"] = responde(OJson{{"pareado", true}, {"nome", "PC-NOVO"}});
  js("window.dispatchEvent(new Event('focus'))");
  ASSERT_TRUE(girar_ate([&] { return visivel("painel-conectado"); }));
  EXPECT_EQ(texto("nome-do-pc"), "PC-NOVO");
  // Once connected, focus asks no more.
  const int antes = chamadas("estado");
  js("window.dispatchEvent(new Event('focus'))");
  // An absent call can only be shown by giving it time to arrive: 200 ms of a running page, then
  // the same count.
  girar_ate([] { return false; }, 200ms);
  EXPECT_EQ(chamadas("estado"), antes);
}

TEST_F(Pagina, EstadoDoDriveUmaLinhaPorSituacao) {
  abrir_conectado();
  struct Caso {
    std::string nome;
    std::function<void(OJson&)> estado;
    std::string texto;
    bool erro;
  };
  // The rows fix which state wins. Revoked beats mounting and mounted; when mounted, a failed sync
  // shows its own detail and not the older `erro`; being offline beats a failed sync, since that
  // row also has the phase "error". The mounted line is put together from the mount point and the
  // last sync text.
  const std::vector<Caso> casos = {
      {"revogado vence tudo",
       [](OJson& e) {
         e["revogado"] = true;
         e["montando"] = true;
         e["montado"] = true;
       },
       "Pareamento revogado. Pareie este computador de novo no painel.", true},
      {"montando", [](OJson& e) { e["montando"] = true; }, "Montando o Drive…", false},
      {"erro sem montagem", [](OJson& e) { e["erro"] = "Não consegui montar o Drive: porta ocupada"; },
       "Não consegui montar o Drive: porta ocupada", true},
      {"sincronização falhou",
       [](OJson& e) {
         e["montado"] = true;
         e["fase"] = "error";
         e["detalhe"] = "HTTP 503";
         e["erro"] = "antigo";
       },
       "Montado. Última sincronização falhou: HTTP 503", true},
      {"montado e online",
       [](OJson& e) {
         e["montado"] = true;
         e["ultima_sync"] = "sincronizado às 10:42";
       },
       "Montado em /home/ana/Lexoria Drive. sincronizado às 10:42.", false},
      {"montado sem conexão",
       [](OJson& e) {
         e["montado"] = true;
         e["online"] = false;
         e["fase"] = "error";
       },
       "Montado, sem conexão: só as pastas offline abrem.", true},
      {"desmontado", [](OJson&) {}, "Drive desmontado.", false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const OJson e = estado_drive(caso.estado);
    roteiro_["drive_estado"] = responde(e);
    // Cleared so that the match below has to come from this refresh and not from the previous row.
    js("document.getElementById('drive-status').textContent = ''");
    js("atualizarDrive()");
    ASSERT_TRUE(esperar_texto("drive-status", caso.texto)) << texto("drive-status");
    EXPECT_EQ(com_erro("drive-status"), caso.erro);
    EXPECT_EQ(texto("drive-montar"), e["montado"].get<bool>() ? "Desmontar" : "Montar o Drive");
    // The button is off both while mounting and when revoked. In the first row, which is also
    // mounted, it therefore reads "Desmontar" but cannot be pressed.
    EXPECT_EQ(desabilitado("drive-montar"), e["montando"].get<bool>() || e["revogado"].get<bool>());
    EXPECT_EQ(desabilitado("drive-abrir"), !e["montado"].get<bool>());
    EXPECT_EQ(texto("drive-ponto"), "/home/ana/Lexoria Drive");
  }
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) { e["auto_montar"] = true; }));
  js("atualizarDrive()");
  EXPECT_TRUE(girar_ate([&] { return marcado("drive-auto"); }));
}

TEST_F(Pagina, ComputadorRevogadoVoltaAoPareamentoEPareiaDeNovo) {
  abrir_conectado();
  // Revoked while the token is still there: the panel stays, with the text.
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) { e["revogado"] = true; }));
  js("atualizarDrive()");
  ASSERT_TRUE(esperar_texto("drive-status", "Pareamento revogado. Pareie este computador de novo no painel."));
  // Time for a wrong switch to the pairing panel to happen before the check.
  girar_ate([] { return false; }, 200ms);
  EXPECT_TRUE(visivel("painel-conectado"));

  // Once the agent forgot the token, pairing is offered again.
  roteiro_["estado"] = responde(OJson{{"pareado", false}, {"nome", "ESCRITORIO-ANA"}});
  // Now revoked and unpaired together. Revoked alone kept the panel above, and unpaired alone
  // keeps it in the next test; it takes both to go back to pairing.
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) {
    e["revogado"] = true;
    e["pareado"] = false;
  }));
  js("atualizarDrive()");
  ASSERT_TRUE(girar_ate([&] { return visivel("painel-parear"); }));
  EXPECT_FALSE(visivel("painel-conectado"));
  EXPECT_FALSE(visivel("painel-drive"));
  EXPECT_EQ(texto("status"), "Pareamento revogado. Pareie este computador de novo no painel.");
  EXPECT_FALSE(desabilitado("parear"));

  // The log already holds earlier listings, so the new one is counted from here.
  const int pastas = chamadas("drive_pastas");
  roteiro_["parear"] = responde(OJson(nullptr));
  // Restored before pairing: if the state still said revoked and unpaired, the next refresh would
  // describe the very situation that led back to the pairing panel.
  roteiro_["drive_estado"] = responde(estado_drive());
  js("document.getElementById('codigo').value = '87654321'");
  clicar("parear");
  ASSERT_TRUE(girar_ate([&] { return visivel("painel-conectado") && visivel("painel-drive"); }));
  EXPECT_TRUE(esperar_texto("drive-status", "Drive desmontado."));
  EXPECT_TRUE(girar_ate([&] { return chamadas("drive_pastas") == pastas + 1; }));
}

// A keyring that is locked for a moment makes the agent answer "not paired"
// without any revocation: the connected panel stays.
TEST_F(Pagina, NaoPareadoSemRevogacaoNaoDerrubaOPainelConectado) {
  abrir_conectado();
  roteiro_["estado"] = responde(OJson{{"pareado", false}, {"nome", "ESCRITORIO-ANA"}});
  // Only `pareado` changes; `revogado` keeps its default of false, and that is the whole
  // difference from a real revocation.
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) { e["pareado"] = false; }));
  const int antes = chamadas("drive_estado");
  js("atualizarDrive()");
  ASSERT_TRUE(girar_ate([&] { return chamadas("drive_estado") > antes; }));
  girar_ate([] { return false; }, 300ms);
  EXPECT_TRUE(visivel("painel-conectado"));
  EXPECT_FALSE(visivel("painel-parear"));
}

// "Sair" shows in the window only where the shell offers it (no tray).
TEST_F(Pagina, SairNaJanelaSoQuandoOferecido) {
  abrir();
  EXPECT_FALSE(visivel("sair"));
  EXPECT_EQ(texto("onde-sair"), "\"Sair\" no ícone da bandeja.");

  janela_.reset();
  int saidas = 0;
  // The window takes the callback when it is built, so the first one is dropped and a second is
  // opened with it set.
  ao_sair_ = [&] { ++saidas; };
  abrir();
  EXPECT_TRUE(visivel("sair"));
  EXPECT_EQ(texto("onde-sair"), "\"Sair\" no alto desta janela.");
  clicar("sair");
  EXPECT_TRUE(girar_ate([&] { return saidas == 1; }));
}

TEST_F(Pagina, DetalheEBarraDeProgresso) {
  abrir_conectado();
  struct Caso {
    std::string fase;
    int feito, total;
    std::string detalhe, uso;
    std::string linha;
    bool barra;
    std::string largura;  // "" when the width is not set by this state
  };
  // The width is feito/total rounded to a whole percent, halves going up: 1/3 gives 33%, 2/3 gives
  // 67%, 1/8 is 12.5 and gives 13%, 1/200 is 0.5 and gives 1%. With a total of 0 no width is set.
  // The bar shows only while syncing with a total; the detail shows only while syncing, joined to
  // the offline usage by a dot when both exist.
  const std::vector<Caso> casos = {
      {"syncing", 1, 3, "Baixando 1 de 3", "10 MB offline", "Baixando 1 de 3 · 10 MB offline", true, "33%"},
      {"syncing", 2, 3, "Baixando 2 de 3", "", "Baixando 2 de 3", true, "67%"},
      {"syncing", 1, 8, "", "5 MB offline", "5 MB offline", true, "13%"},
      {"syncing", 1, 200, "x", "", "x", true, "1%"},
      {"idle", 3, 4, "não aparece", "2 GB offline", "2 GB offline", false, "75%"},
      {"syncing", 0, 0, "Listando", "", "Listando", false, ""},
      {"error", 5, 5, "falhou", "", "", false, "100%"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.fase + " " + std::to_string(c.feito) + "/" + std::to_string(c.total));
    // Emptied so that the 0/0 row can tell a width left alone from one carried over from the row
    // before.
    js("document.querySelector('#drive-barra > div').style.width = ''");
    roteiro_["drive_estado"] = responde(estado_drive([&](OJson& e) {
      e["fase"] = c.fase;
      e["feito"] = c.feito;
      e["total"] = c.total;
      e["detalhe"] = c.detalhe;
      e["uso_offline"] = c.uso;
    }));
    const int antes = chamadas("drive_estado");
    js("atualizarDrive()");
    ASSERT_TRUE(girar_ate([&] { return chamadas("drive_estado") > antes; }));
    // The logged call only proves that the page asked. This pause lets it apply the answer before
    // the three checks, which do not wait themselves.
    girar_ate([] { return false; }, 50ms);
    EXPECT_EQ(texto("drive-detalhe"), c.linha);
    EXPECT_EQ(visivel("drive-barra"), c.barra);
    EXPECT_EQ(js("document.querySelector('#drive-barra > div').style.width"), c.largura);
  }
}

TEST_F(Pagina, EstadoDoDriveACada2sSoComAJanelaVisivel) {
  abrir_conectado();
  // `abrir` replaced setInterval with a recorder, so the timer never fires by itself; the test
  // checks its period and calls its function by hand as one tick.
  ASSERT_EQ(js("window.__intervalos.length"), 1);
  EXPECT_EQ(js("window.__intervalos[0].ms"), 2000);

  int antes = chamadas("drive_estado");
  js("window.__intervalos[0].f()");
  EXPECT_TRUE(girar_ate([&] { return chamadas("drive_estado") == antes + 1; }));

  janela_->ocultar();
  // Hiding reaches the page with some delay. A tick sent before the page sees itself hidden would
  // still ask for the state.
  ASSERT_TRUE(girar_ate([&] { return js("document.visibilityState") == "hidden"; }));
  antes = chamadas("drive_estado");
  js("window.__intervalos[0].f()");
  girar_ate([] { return false; }, 300ms);
  EXPECT_EQ(chamadas("drive_estado"), antes);

  janela_->mostrar();
  ASSERT_TRUE(girar_ate([&] { return js("document.visibilityState") == "visible"; }));
  js("window.__intervalos[0].f()");
  // `antes` was taken while hidden and that tick added nothing, so one more call is this tick's.
  EXPECT_TRUE(girar_ate([&] { return chamadas("drive_estado") == antes + 1; }));
}

TEST_F(Pagina, ListaDePastasEMensagens) {
  struct Caso {
    Roteiro pastas;
    std::string mensagem;
    int linhas;
  };
  const std::vector<Caso> casos = {
      {responde(OJson::array({{{"nome", "Silva <b>&</b> Souza"}, {"caminho", "Silva"}, {"fixada", true}},
                              {{"nome", "Horizonte"}, {"caminho", "Horizonte"}, {"fixada", false}}})),
       "Pastas marcadas ficam neste computador e abrem mesmo sem internet.", 2},
      {responde(OJson::array()), "Nenhuma pasta no Drive ainda.", 0},
      {falha("Não consegui listar as pastas: sem conexão"), "Não consegui listar as pastas: sem conexão", 0},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.mensagem);
    // Set before opening, because the page lists the folders as soon as its connected panel comes
    // up.
    roteiro_["drive_pastas"] = caso.pastas;
    abrir_conectado();
    ASSERT_TRUE(esperar_texto("drive-pastas-msg", caso.mensagem)) << texto("drive-pastas-msg");
    EXPECT_EQ(js("document.querySelectorAll('#drive-pastas li').length"), caso.linhas);
    janela_.reset();
    // `abrir_conectado` waits for exactly one listing, so each round has to start with an empty
    // log.
    chamadas_.clear();
  }
}

TEST_F(Pagina, CaixaDePastaVoltaQuandoOComandoFalha) {
  roteiro_["drive_pastas"] =
      responde(OJson::array({{{"nome", "Silva <b>&</b> Souza"}, {"caminho", "Clientes/Silva"}, {"fixada", true}},
                             {{"nome", "Horizonte"}, {"caminho", "Clientes/Horizonte"}, {"fixada", false}}}));
  abrir_conectado();
  ASSERT_TRUE(girar_ate([&] { return js("document.querySelectorAll('#drive-pastas li').length") == 2; }));
  // Names are text, never markup.
  EXPECT_EQ(js("document.querySelector('#drive-pastas li span').textContent"), "Silva <b>&</b> Souza");
  EXPECT_EQ(js("document.querySelectorAll('#drive-pastas b').length"), 0);
  const std::string caixa2 = "document.querySelectorAll('#drive-pastas input')[1]";
  const std::string caixa1 = "document.querySelectorAll('#drive-pastas input')[0]";
  EXPECT_EQ(js(caixa1 + ".checked"), true);
  EXPECT_EQ(js(caixa2 + ".checked"), false);

  // The click ticks the box at once and sends the wanted state, `fixar` true. After the refusal
  // the box has to return to unticked, so it shows what the agent holds.
  roteiro_["drive_fixar"] = falha("Este computador ainda não foi pareado.");
  js(caixa2 + ".click()");
  ASSERT_TRUE(esperar_texto("drive-pastas-msg", "Este computador ainda não foi pareado."));
  EXPECT_EQ(*ultima("drive_fixar"), (Json{{"caminho", "Clientes/Horizonte"}, {"fixar", true}}));
  EXPECT_EQ(js(caixa2 + ".checked"), false);

  roteiro_["drive_fixar"] = responde(OJson(nullptr));
  js(caixa1 + ".click()");
  ASSERT_TRUE(girar_ate([&] { return chamadas("drive_fixar") == 2; }));
  EXPECT_EQ(*ultima("drive_fixar"), (Json{{"caminho", "Clientes/Silva"}, {"fixar", false}}));
  // Long enough for a mistaken return of the box to show; it must stay unticked after the success.
  girar_ate([] { return false; }, 100ms);
  EXPECT_EQ(js(caixa1 + ".checked"), false);
}

TEST_F(Pagina, BotoesEMontarAoIniciarDoDrive) {
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) { e["auto_montar"] = true; }));
  abrir_conectado();
  ASSERT_TRUE(esperar_texto("drive-status", "Drive desmontado."));

  // Mount: the button goes off until the refresh that follows.
  roteiro_["drive_montar"] = espera();
  clicar("drive-montar");
  ASSERT_TRUE(girar_ate([&] { return chamadas("drive_montar") == 1; }));
  EXPECT_TRUE(desabilitado("drive-montar"));
  // In place before the waiting call is answered, because the refresh that follows the answer
  // reads it.
  roteiro_["drive_estado"] = responde(estado_drive([](OJson& e) {
    e["montado"] = true;
    e["auto_montar"] = true;
  }));
  // The command fails although the state says mounted. The button must follow the refreshed state,
  // not the command's result.
  responder("drive_montar", std::unexpected(std::string("ignorado")));
  ASSERT_TRUE(girar_ate([&] { return texto("drive-montar") == "Desmontar" && !desabilitado("drive-montar"); }));
  roteiro_["drive_desmontar"] = responde(OJson(nullptr));
  const int refrescos = chamadas("drive_estado");
  clicar("drive-montar");
  EXPECT_TRUE(girar_ate([&] { return chamadas("drive_desmontar") == 1 && chamadas("drive_estado") > refrescos; }));
  // Lets the refresh's answer land first; arriving later, it could write its own line over the
  // error text awaited next.
  girar_ate([] { return false; }, 100ms);

  roteiro_["drive_abrir"] = falha("Monte o Drive antes de abrir a pasta.");
  clicar("drive-abrir");
  ASSERT_TRUE(esperar_texto("drive-status", "Monte o Drive antes de abrir a pasta."));
  EXPECT_TRUE(com_erro("drive-status"));

  // The auto-mount box goes back on failure; the line keeps its styling.
  roteiro_["drive_auto_montar"] = falha("falha ao salvar config.json");
  // The previous failure left the line marked as an error. With the mark removed, the last check
  // shows that the auto-mount failure writes its text without adding it.
  js("document.getElementById('drive-status').classList.remove('erro')");
  clicar("drive-auto");
  ASSERT_TRUE(esperar_texto("drive-status", "falha ao salvar config.json"));
  // The box was ticked from `auto_montar`, so the click asks for `ativo` false; the failure ticks
  // it again.
  EXPECT_EQ(*ultima("drive_auto_montar"), (Json{{"ativo", false}}));
  EXPECT_TRUE(marcado("drive-auto"));
  EXPECT_FALSE(com_erro("drive-status"));
}

TEST_F(Pagina, PainelNoNavegadorEAFalhaDoAbridor) {
  abrir();
  clicar("abrir-painel");
  ASSERT_TRUE(girar_ate([&] { return aberturas_.size() == 1; }));
  EXPECT_EQ(aberturas_[0], PAINEL);
  // A successful opening writes nothing, which again needs a pause before it can be checked.
  girar_ate([] { return false; }, 100ms);
  EXPECT_EQ(texto("status"), "");

  falha_abridor_ = "nenhum navegador";
  clicar("abrir-painel");
  ASSERT_TRUE(esperar_texto("status", "Não consegui abrir o navegador. Acesse " + PAINEL));
  EXPECT_TRUE(com_erro("status"));

  // The connected panel's button reports on the same line.
  js("document.getElementById('status').textContent = ''");
  clicar("abrir-painel-conectado");
  EXPECT_TRUE(esperar_texto("status", "Não consegui abrir o navegador. Acesse " + PAINEL));
  // The opener records each address before it decides to fail, so one success and two failures
  // make three.
  EXPECT_EQ(aberturas_.size(), 3u);
}

TEST_F(Pagina, ErrosChegamComoOTextoEAPoliticaBloqueiaScriptEmbutido) {
  abrir();
  // Goes past the page's own wrapper to the raw message handler. 'Estado' with a capital is not in
  // the table, so the rejection carries the unknown-command text. The result is kept on `window`
  // because `js` does not wait for promises.
  js("window.webkit.messageHandlers.comando.postMessage({ comando: 'Estado', argumentos: {} })"
     ".then(() => { window.__r = 'ok'; }, (e) => { window.__r = textoDoErro(e); })");
  ASSERT_TRUE(girar_ate([&] { return js("window.__r !== undefined"); }));
  EXPECT_EQ(js("window.__r"), "comando `Estado` não encontrado");
  js("invocar('drive_estado').then((v) => { window.__v = v; })");
  ASSERT_TRUE(girar_ate([&] { return js("window.__v !== undefined"); }));
  EXPECT_EQ(js("window.__v.ponto_de_montagem"), "/home/ana/Lexoria Drive");

  // The policy came with the page: an inline script and a connection to an
  // origin it does not list are refused before anything runs or leaves.
  js("(() => { window.__violacoes = [];"
     " document.addEventListener('securitypolicyviolation', (e) => window.__violacoes.push(e.effectiveDirective));"
     " const s = document.createElement('script'); s.textContent = 'window.__embutido = 1';"
     " document.body.append(s);"
     " fetch('https://nao-listado.invalid/x').catch(() => {}); })()");
  ASSERT_TRUE(girar_ate([&] { return js("window.__violacoes.length") == 2; })) << js("window.__violacoes").dump();
  EXPECT_EQ(js("window.__embutido === undefined"), true);
  // The two violations may arrive in either order, so they are sorted before comparing. The braces
  // hold two plain strings, not a key and value inside further braces, and so make a JSON array.
  EXPECT_EQ(js("window.__violacoes.sort()"), (Json{"connect-src", "script-src-elem"}));
}

TEST_F(Pagina, FecharAJanelaSoEsconde) {
  abrir();
  ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(janela_->janela())));
  // Goes through the window's close request, as the title bar button does, so the window's own
  // handling of it decides what happens.
  gtk_window_close(janela_->janela());
  ASSERT_TRUE(girar_ate([&] { return !gtk_widget_get_visible(GTK_WIDGET(janela_->janela())); }));
  // Still there, page and all.
  EXPECT_EQ(js("document.getElementById('codigo') !== null"), true);
  janela_->mostrar();
  EXPECT_TRUE(girar_ate([&] { return gtk_widget_get_visible(GTK_WIDGET(janela_->janela())); }));
}

}  // namespace
}  // namespace lexoria::app
