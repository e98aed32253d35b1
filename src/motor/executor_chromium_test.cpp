// Steps run in a real headless Chromium against the HTTPS fixture portal.

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "base/codificacao.h"
#include "src/motor/aba_falsa_test_support.h"
#include "src/motor/clique.h"
#include "src/motor/executor.h"
#include "src/motor/rotas_portal_test_support.h"
#include "src/navegador/chromium_test_support.h"
#include "src/navegador/chrome.h"
#include "src/navegador/freio.h"

namespace lexoria {
namespace {

namespace asio = boost::asio;
using teste::MIB;
using teste::pdf_de;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One portal, one Chrome session and one io thread serve the whole suite, so the tests share a
// single tab and find whatever page the last test left. Each test therefore opens its own page
// before it runs a step.
class NoChromium : public ::testing::Test {
 protected:
  // Returning early when Chromium is absent leaves the pointers null, and SetUp and
  // TearDownTestSuite both rely on that. The routes are registered before the portal starts, and
  // the io thread is running before the first call to rodar, which blocks until that thread has
  // finished the work.
  static void SetUpTestSuite() {
    if (!teste::chromium_disponivel()) return;
    portal_ = new teste::PortalLocal(teste::PortalLocal::Tipo::https);
    rotas_ = new teste::RotasPortal(portal_->servidor());
    portal_->iniciar();
    pasta_ = new teste::PastaTemporaria("lexoria-motor");
    io_ = new asio::io_context();
    // Keeps io_->run() from returning while no coroutine is pending. Without it the thread would
    // end at once, since the context has no work yet, and the first rodar would wait forever.
    guarda_ = new asio::executor_work_guard<asio::io_context::executor_type>(io_->get_executor());
    linha_ = new std::thread([] { io_->run(); });
    // The court's Chrome as the job runner starts it, bearer hook included.
    definir_ganchos_teste_chrome(teste::ganchos_chromium_teste());
    // The hooks are set only around this one start. They are cleared before the result is looked
    // at, so a failed start clears them too.
    auto sessao = rodar(subir_chrome(pasta_->caminho() / "tjsp"));
    definir_ganchos_teste_chrome(std::nullopt);
    if (!sessao) {
      // Kept so that SetUp can print the reason in every test that fails because of it; sessao_
      // stays null.
      erro_inicio_ = sessao.error().cadeia();
      return;
    }
    sessao_ = new SessaoChrome(std::move(*sessao));
  }

  // The session goes first, while the io thread still runs. The context may be deleted only after
  // the thread has been joined, because the thread is inside its run().
  static void TearDownTestSuite() {
    delete sessao_;
    // Deleting a null pointer is harmless, but stop() and join() need real objects, so only this
    // part is guarded for a suite that never started.
    if (io_) {
      delete guarda_;
      io_->stop();
      linha_->join();
      delete linha_;
      delete io_;
    }
    // The portal goes before rotas_, so the routes object still exists while the portal shuts
    // down.
    delete portal_;
    delete rotas_;
    delete pasta_;
  }

  // A null portal_ means that no Chromium was found, while a null sessao_ means that Chrome was
  // found but did not start.
  void SetUp() override {
    LEXORIA_EXIGIR(portal_ != nullptr, "chromium não instalado");
    ASSERT_TRUE(sessao_) << erro_inicio_;
    // Undoes a session expiry that an earlier test may have left switched on in the shared portal.
    rotas_->expirar_pdpj(false);
  }

  // "host path" of the requests the portal saw after `marca` of them.
  static std::vector<std::string> pedidos_desde(std::size_t marca) {
    std::vector<std::string> saida;
    // Copied once, so that the size and the indexes belong to the same list even if the portal
    // logs more requests meanwhile.
    const auto pedidos = portal_->pedidos();
    for (std::size_t i = marca; i < pedidos.size(); ++i) {
      saida.push_back(pedidos[i].host() + " " + pedidos[i].alvo);
    }
    return saida;
  }
  // The count doubles as a position in the log: after 7 requests it returns 7, and
  // pedidos_desde(7) then starts at the eighth.
  static std::size_t marca() { return portal_->pedidos().size(); }

  // Runs the coroutine on the io thread and blocks the calling thread until it ends; an exception
  // from it is rethrown by get(). It must not be called from the io thread, which would then wait
  // for itself.
  template <class T>
  static T rodar(Tarefa<T> t) {
    return asio::co_spawn(*io_, std::move(t), asio::use_future).get();
  }

  // One rule that the fixture pages do not trip. It cannot simply be left out, because an empty
  // rule set makes the executor refuse the step.
  static Interdicoes regras() {
    Interdicoes r;
    r.nunca_url = {"logout"};
    return r;
  }

  // Runs one step on the shared tab and returns its outcome as text, such as "ok" or "NaoCumpriu
  // Clicar:#nada Cartografar". Collected values are written into dados, which keeps what it
  // already held.
  std::string passo(const Passo& p, DadosColetados& dados,
                    const Interdicoes& interdicoes = regras()) {
    const VariaveisProcesso variaveis = {{"cnj", "0001234-56.2024.8.26.0100"},
                                         {"base_url", portal_->origem(teste::HOST_TRIBUNAL)}};
    auto aba = sessao_->aba;
    // The lambda captures nothing; its parameters are copied into the coroutine's frame. dados
    // travels as a pointer, which stays valid because rodar does not return before the step has
    // ended.
    return teste::descrever(rodar(
        [](std::shared_ptr<Aba> aba, Interdicoes i, Passo p, VariaveisProcesso v,
           DadosColetados* d) -> Tarefa<ResultadoPasso> {
          co_return co_await executar_passo(std::move(aba), i, p, v, *d);
        }(aba, interdicoes, p, variaveis, &dados)));
  }

  // For steps whose collected data does not matter; it is thrown away.
  std::string passo(const Passo& p, const Interdicoes& interdicoes = regras()) {
    DadosColetados dados;
    return passo(p, dados, interdicoes);
  }

  // Navigates through the executor, so the URL gets its variables filled and is judged by
  // regras(). A failed ASSERT here leaves only this helper, and the calling test goes on.
  void abrir(const std::string& url) {
    Passo p;
    p.acao = Acao::navegar;
    p.url = url;
    ASSERT_EQ(passo(p), "ok");
  }

  // The step names no destination, so the executor stores the result under "dados", which is the
  // key read back here.
  Json extrair(const std::string& seletor, std::optional<std::string> como = std::nullopt) {
    Passo p;
    p.acao = Acao::extrair;
    p.seletor = seletor;
    p.como = std::move(como);
    DadosColetados dados;
    EXPECT_EQ(passo(p, dados), "ok");
    return dados["dados"];
  }

  // Runs script straight in the tab, past the executor and its rules, to prepare or inspect a
  // page. A failed evaluation yields a null Json besides the test failure.
  Json avaliar(const std::string& script) {
    auto r = rodar(sessao_->aba->avaliar(script));
    EXPECT_TRUE(r.has_value());
    return r ? *r : Json();
  }

  // These stay null until SetUpTestSuite creates the objects, and they are deleted in the order
  // TearDownTestSuite sets.
  static inline teste::PortalLocal* portal_ = nullptr;
  static inline teste::RotasPortal* rotas_ = nullptr;
  static inline teste::PastaTemporaria* pasta_ = nullptr;
  static inline asio::io_context* io_ = nullptr;
  static inline asio::executor_work_guard<asio::io_context::executor_type>* guarda_ = nullptr;
  static inline std::thread* linha_ = nullptr;
  static inline SessaoChrome* sessao_ = nullptr;
  static inline std::string erro_inicio_;
};

// An empty seletor leaves the step's own default in place, as the pdpj steps need.
Passo de(Acao acao, std::string seletor = {}) {
  Passo p;
  p.acao = acao;
  if (!seletor.empty()) p.seletor = std::move(seletor);
  return p;
}

TEST_F(NoChromium, CadaAcaoNoPortal) {
  abrir("{{base_url}}/pagina");
  EXPECT_EQ(avaliar("document.title"), "Consulta");

  Passo digitar = de(Acao::digitar, "#numero");
  digitar.valor = "{{cnj}}";
  EXPECT_EQ(passo(digitar), "ok");
  // The old text stays; the new one goes in at the caret.
  const std::string valor = avaliar("document.getElementById('numero').value");
  // The field starts with the 3 characters "abc" and the filled number has 25, so 28 shows that
  // nothing was cleared or typed twice. The two checks below accept the number before or after the
  // old text.
  EXPECT_EQ(valor.size(), 3 + 25);
  EXPECT_THAT(valor, HasSubstr("abc"));
  EXPECT_THAT(valor, HasSubstr("0001234-56.2024.8.26.0100"));

  EXPECT_EQ(passo(de(Acao::clicar, "#buscar")), "ok");
  EXPECT_EQ(extrair("#saida"), Json::array({"clicado"}));

  Passo esperar = de(Acao::esperar, "#tarde");
  esperar.teto_ms = 5000;
  EXPECT_EQ(passo(esperar), "ok");
  esperar.seletor = "#nunca";
  // A wait that runs out is not an error: it gives NaoCumpriu with the step's fallback, here the
  // default Cartografar. The click on a missing element below ends the same way.
  esperar.teto_ms = 300;
  EXPECT_EQ(passo(esperar), "NaoCumpriu Esperar:#nunca Cartografar");

  EXPECT_EQ(passo(de(Acao::clicar, "#nada")), "NaoCumpriu Clicar:#nada Cartografar");
}

TEST_F(NoChromium, CliqueRecusadoNaoTocaNaPagina) {
  abrir("{{base_url}}/pagina");
  struct Caso {
    std::string seletor;
    Interdicoes regras;
    std::string esperado;
  };
  // The row with so_leitura shows that read-only rules still allow this click, and the last row
  // that having no rules at all refuses it.
  const std::vector<Caso> casos = {
      {"#excluir", {.nunca_texto = {"excluir"}}, "Interdicao nunca_texto: excluir"},
      // An icon button is judged by its image's alt text.
      {"#icone", {.nunca_texto = {"apagar"}}, "Interdicao nunca_texto: apagar"},
      {"#buscar", {.nunca_clicar = {"form button"}}, "Interdicao nunca_clicar: form button"},
      // A rule the browser cannot parse refuses every click.
      {"#buscar", {.nunca_clicar = {"[[", "#outro"}}, "Interdicao nunca_clicar: [["},
      {"#buscar", {.nunca_url = {"x"}, .so_leitura = true}, "ok"},
      {"#buscar", {}, "Interdicao playbook sem interdições declaradas"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.seletor + " → " + c.esperado);
    // The page is loaded only once, so the text is put back before each case. Otherwise the
    // "clicado" left by the allowed click would make the refusal after it look like a click.
    avaliar("document.getElementById('saida').textContent = 'inicial'");
    EXPECT_EQ(passo(de(Acao::clicar, c.seletor), c.regras), c.esperado);
    // The outcome text alone would not prove that the page was left alone; the button's effect on
    // #saida does.
    EXPECT_EQ(extrair("#saida"), Json::array({c.esperado == "ok" ? "clicado" : "inicial"}));
  }
}

TEST_F(NoChromium, CliqueJulgadoPeloQueAtinge) {
  Interdicoes regras;
  regras.nunca_texto = {"protocolar"};
  regras.nunca_url = {"peticionar", "protocolar"};
  struct Caso {
    std::string seletor;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      // An allowed button under an invisible interdicted one.
      {"#ver", "Interdicao nunca_texto: protocolar"},
      {"#icone", "Interdicao nunca_texto: protocolar"},
      {"#link-peticionar", "Interdicao nunca_url: peticionar"},
      {"#enviar-form", "Interdicao nunca_url: protocolar"},
      // Out of view when probed: the click itself finds the cover once it
      // has scrolled there.
      {"#longe", "Interdicao suspeito: elemento sem rótulo legível"},
  };
  // Taken before the loop, so the check below covers the requests of every case at once.
  const std::size_t inicio = marca();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.seletor);
    abrir("{{base_url}}/cliques");
    EXPECT_EQ(passo(de(Acao::clicar, c.seletor), regras), c.esperado);
    // The page keeps its own list of events. It must still be empty, so a refusal may not come
    // after part of the click was already sent.
    EXPECT_EQ(avaliar("window.__eventos"), Json::array());
    EXPECT_EQ(extrair("#saida"), Json::array({"inicial"}));
  }
  for (const auto& p : pedidos_desde(inicio)) {
    // The first letter is left out because HasSubstr is case-sensitive: "eticionar" matches both
    // "peticionar" and "Peticionar".
    EXPECT_THAT(p, Not(HasSubstr("eticionar"))) << p;
    EXPECT_THAT(p, Not(HasSubstr("protocolar"))) << p;
  }
  // With nothing on top, the same page clicks as usual.
  abrir("{{base_url}}/cliques");
  // The counterpart to the first case: with the cover removed the same selector and rules give
  // "ok", so it was the cover that caused the refusal and not #ver itself.
  avaliar("document.getElementById('protocolar').remove()");
  EXPECT_EQ(passo(de(Acao::clicar, "#ver"), regras), "ok");
  EXPECT_EQ(extrair("#saida"), Json::array({"ver"}));
}

TEST_F(NoChromium, CliqueIndiretoNuncaAtivaElementoProibido) {
  // Without a never-click rule each path reaches what lies behind it (so the
  // row really goes there); with one, nothing is activated.
  Interdicoes livre;
  // Needed because an empty rule set would refuse every click, and the runs meant to succeed would
  // prove nothing.
  livre.nunca_url = {"logout"};
  Interdicoes proibido = livre;
  // proibido differs from livre by this one rule, so any difference between the two runs of a row
  // comes from it.
  proibido.nunca_clicar = {".perigoso"};
  const std::string recusa = "Interdicao nunca_clicar: .perigoso";
  struct Caso {
    std::string seletor;
    std::string sem_regra;  // the step's outcome and #saida without the rule
    std::string saida_sem_regra;
  };
  const std::vector<Caso> casos = {
      {"#rotulo", "ok", "caixa"},
      {"#moldura", "ok", "quadro"},
      {"#hospedeiro-aberto", "ok", "open"},
      {"#hospedeiro-fechado", "ok", "closed"},
      // Another element under the pointer is never clicked in its stead.
      {"#mover", "Interdicao suspeito: elemento sem rótulo legível", "inicial"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.seletor);
    abrir("{{base_url}}/cliques-indiretos");
    EXPECT_EQ(passo(de(Acao::clicar, c.seletor), livre), c.sem_regra);
    EXPECT_EQ(extrair("#saida"), Json::array({c.saida_sem_regra}));
    // Loaded again because the first run may have changed #saida or ticked the checkbox.
    abrir("{{base_url}}/cliques-indiretos");
    EXPECT_EQ(passo(de(Acao::clicar, c.seletor), proibido), recusa);
    EXPECT_EQ(extrair("#saida"), Json::array({"inicial"}));
    // Checked in every row and apart from #saida, so a checkbox toggled without its text being
    // written would still show.
    EXPECT_EQ(avaliar("document.getElementById('caixa').checked"), false);
  }
}

// The court tab's connection, except that the press of a click fails as a
// time-out would; it notes the methods sent through it.
class ConexaoPressaoFalha : public ConexaoDevtools {
 public:
  explicit ConexaoPressaoFalha(std::shared_ptr<ConexaoDevtools> real) : real_(std::move(real)) {}

  // Filled by comando alone; commands sent in a batch through comandos are not noted. The test
  // reads it after rodar has returned, when the click's coroutine has ended.
  std::vector<std::string> metodos;

  Tarefa<base::Resultado<Json>> comando(std::string metodo, Json parametros,
                                        std::string sessao) override {
    // Noted before the press is singled out, so the failed press is in the list too; it also has
    // to come before metodo is moved away below.
    metodos.push_back(metodo);
    // Only the press is caught. Other mouse events share the method name but have another type,
    // and they still reach the browser, as does a command without a type, which reads as "".
    if (metodo == "Input.dispatchMouseEvent" && parametros.value("type", "") == "mousePressed") {
      co_return base::falha("o comando Input.dispatchMouseEvent não respondeu",
                            base::TipoErro::tempo_esgotado);
    }
    co_return co_await real_->comando(std::move(metodo), std::move(parametros), std::move(sessao));
  }
  Tarefa<std::vector<base::Resultado<Json>>> comandos(std::vector<ComandoDevtools> lista,
                                                     std::string sessao) override {
    co_return co_await real_->comandos(std::move(lista), std::move(sessao));
  }
  Tarefa<base::Resultado<void>> proximo_evento() override { co_return co_await real_->proximo_evento(); }
  std::shared_ptr<Assinatura> assinar(std::vector<std::string> m, std::optional<std::string> s) override {
    return real_->assinar(std::move(m), std::move(s));
  }
  bool viva() const override { return real_->viva(); }
  std::chrono::milliseconds limite_comando() const override { return real_->limite_comando(); }
  // Does nothing on purpose: the real connection belongs to the shared tab, and closing it would
  // break the steps that follow.
  void fechar() override {}
  void ao_encerrar(std::function<void()> acao) override { real_->ao_encerrar(std::move(acao)); }

 private:
  std::shared_ptr<ConexaoDevtools> real_;
};

TEST_F(NoChromium, CliqueQueFalhaNaoDeixaAGuardaArmada) {
  abrir("{{base_url}}/cliques");
  avaliar("document.getElementById('protocolar').remove()");
  auto real = sessao_->aba;
  auto conexao = std::make_shared<ConexaoPressaoFalha>(real->conexao());
  // A second Aba on the same target and session, differing only in its connection. The shared tab
  // keeps its real one, which the later steps of this test use.
  Aba aba(conexao, real->id_alvo(), real->id_sessao(), real->regras_freio());
  auto clique = rodar([](Aba& aba) -> Tarefa<ResultadoPasso> {
    auto el = co_await aba.buscar_elemento("#ver");
    if (!el) co_return falha_passo(el.error());
    // clicar_no_ponto is called directly, without executar_passo. The rules are empty, yet the
    // expected outcome is the error from the press, so the refusal for missing rules plays no part
    // here.
    co_return co_await clicar_no_ponto(aba, *el, Interdicoes{});
  }(aba));
  EXPECT_EQ(teste::descrever(clique), "Erro o comando Input.dispatchMouseEvent não respondeu");
  // What the failed click asked the page to keep is let go.
  EXPECT_EQ(std::count(conexao->metodos.begin(), conexao->metodos.end(), "Runtime.releaseObject"), 2);
  EXPECT_EQ(extrair("#saida"), Json::array({"inicial"}));
  // The next click in the same document is not cancelled by the first one's guard.
  EXPECT_EQ(passo(de(Acao::clicar, "#botao-protocolar")), "ok");
  // The page is not opened again between the two clicks. A new document would start without any
  // guard, and this check would then prove nothing.
  EXPECT_EQ(extrair("#saida"), Json::array({"protocolado"}));
}

TEST_F(NoChromium, ExtrairEmCadaModo) {
  abrir("{{base_url}}/pagina");
  struct Caso {
    std::string seletor;
    std::optional<std::string> como;
    Json esperado;
  };
  const std::string origem = portal_->origem(teste::HOST_TRIBUNAL);
  // Only the exact "html" gives markup; "HTML" falls back to text. Nothing found is an empty list,
  // or an empty object for "campos", and not a failure. The table row spells out Json::array
  // because a plain list of pairs such as {"a", "b"} would be read as an object.
  const std::vector<Caso> casos = {
      {"span.vara, b.vara", std::nullopt, {"1ª Vara", "2ª Vara"}},
      {"span.vara", "HTML", {"1ª Vara"}},
      {"span.classe", "html", {R"(<span class="classe">Procedimento Comum</span>)"}},
      {"a.doc", "hrefs", {origem + "/pdf/tam/2000", origem + "/pdf/tam/3000"}},
      {"tr.linha", "tabela", Json::array({Json::array({"a", "b"}), Json::array({"c", "d"})})},
      {"#capa", "campos", {{"classe", "Procedimento Comum"}, {"vara", "2ª Vara"}}},
      {"#nada", "campos", Json::object()},
      {"#nada", std::nullopt, Json::array()},
      // Quotes in a selector stay inside its literal.
      {R"(a[href="/pdf/tam/2000"])", "texto", {"Petição inicial"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.seletor);
    EXPECT_EQ(extrair(c.seletor, c.como), c.esperado);
  }
  // A selector written to break out of its string is only ever a selector.
  Passo p = de(Acao::extrair, "a'); window.__injetado = 1; ('");
  // The browser's complaint about the selector shows that the whole string arrived as one selector
  // and was not run as script.
  EXPECT_THAT(passo(p), HasSubstr("is not a valid selector"));
  EXPECT_EQ(avaliar("window.__injetado === undefined"), true);
}

TEST_F(NoChromium, BaixarPdfsDaPagina) {
  abrir("{{base_url}}/pagina");
  Passo p = de(Acao::baixar, "a.doc");
  DadosColetados dados;
  ASSERT_EQ(passo(p, dados), "ok");
  // Doubled braces are fmt's way to write a single one, and each {} takes the base64 of a whole
  // PDF, so the contents are compared byte for byte along with order, ids and names.
  EXPECT_EQ(dados["pecas"],
            Json::parse(fmt::format(
                R"([{{"id":"d1","nome":"Petição inicial","conteudo_base64":"{}"}},)"
                R"({{"id":"x2","nome":"Documento do tribunal.pdf","conteudo_base64":"{}"}}])",
                base::base64_codificar(pdf_de(2000)), base::base64_codificar(pdf_de(3000)))));
}

TEST_F(NoChromium, BaixarPdfsRespeitaLimitesEOrigem) {
  const std::string origem = portal_->origem(teste::HOST_TRIBUNAL);
  struct Caso {
    std::string link;
    std::string esperado;
    bool pede = true;  // whether the download request reaches the portal
  };
  // 10485760 is 10 * 1024 * 1024 bytes and still passes; one byte more is refused, but only after
  // the request was made. The last two rows leave the page's origin, one by host and one by
  // scheme, and must be refused before any request.
  const std::vector<Caso> casos = {
      {"/pdf/tam/10485760", "ok"},
      {"/pdf/tam/10485761",
       "Erro Documento excede o limite de download (10 MB por PDF, 30 MB por consulta)."},
      {"/pdf/fluxo/10485761", "Erro Documento excede o limite de download."},
      {"/pdf/html",
       "Erro A resposta não é um PDF completo; o tribunal pode ter encerrado a sessão."},
      {portal_->origem(teste::HOST_OUTRO) + "/pdf/tam/1000",
       "Erro Download fora da origem autenticada do tribunal.", false},
      {fmt::format("http://{}:{}/pdf/tam/1000", teste::HOST_TRIBUNAL, portal_->porta()),
       "Erro Download fora da origem autenticada do tribunal.", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.link);
    abrir(origem + "/links?u=" + base::percent_codificar(c.link));
    // Taken after the page has loaded, so only requests from the download step onwards count.
    const auto antes = marca();
    DadosColetados dados;
    EXPECT_EQ(passo(de(Acao::baixar, "a.doc"), dados), c.esperado);
    std::vector<std::string> downloads;
    for (const auto& p : pedidos_desde(antes)) {
      // Entries read "host path", so the leading space matches only paths that start with /pdf/.
      if (p.find(" /pdf/") != std::string::npos) downloads.push_back(p);
    }
    EXPECT_EQ(downloads.size(), c.pede ? 1u : 0u);
    if (c.esperado == "ok") {
      ASSERT_EQ(dados["pecas"].size(), 1u);
      EXPECT_EQ(dados["pecas"][0]["id"], nullptr);
      // Base64 turns each started group of 3 bytes into 4 characters: (10485760 + 2) / 3 is
      // 3495254 in whole numbers, and times 4 gives 13981016.
      EXPECT_EQ(dados["pecas"][0]["conteudo_base64"].get<std::string>().size(),
                (10485760 + 2) / 3 * 4);
    }
  }

  // A redirect is never followed, so the page's login goes nowhere else.
  abrir(origem + "/links?u=" + base::percent_codificar("/pdf/redir"));
  const auto antes = marca();
  EXPECT_THAT(passo(de(Acao::baixar, "a.doc")), HasSubstr("Erro "));
  // ElementsAre allows no second entry, so a request to the redirect's target would fail here.
  EXPECT_THAT(pedidos_desde(antes),
              ElementsAre(fmt::format("{} /pdf/redir", teste::HOST_TRIBUNAL)));
}

TEST_F(NoChromium, ConsultaNaPlataformaNacional) {
  const std::string plataforma = portal_->origem(teste::HOST_PDPJ);
  abrir(plataforma + "/");
  Passo p = de(Acao::pdpj);
  p.teto_ms = 5000;
  const auto antes = marca();
  // The old value under "pecas" must be replaced by the query's own list, not kept or added to.
  DadosColetados dados = {{"pecas", "antigas"}};
  ASSERT_EQ(passo(p, dados), "ok");
  EXPECT_EQ(dados["numero_cnj"], Json::array({"0001234-56.2024.8.26.0100"}));
  EXPECT_EQ(dados["capa_classe"], Json::array({"Procedimento Comum Cível"}));
  EXPECT_EQ(dados["capa_assunto"], Json::array({"Indenização"}));
  EXPECT_EQ(dados["capa_vara"], Json::array({"1ª Vara Cível"}));
  // Newest first. Two movements share a date, and the one without a third value gets null instead
  // of being dropped.
  EXPECT_EQ(dados["movimentacoes"], Json::parse(R"([["2024-03-01","Conclusos","3"],)"
                                                R"(["2024-03-01","Juntada",null],)"
                                                R"(["2024-01-05","Distribuído","1"]])"));
  // The ten newest PDFs, newest first; the HTML and the 40 MiB file are skipped.
  ASSERT_EQ(dados["pecas"].size(), 10u);
  // The capital extension shows that a name ending in ".PDF" counts as a PDF too.
  EXPECT_EQ(dados["pecas"][0]["nome"], "Sentença.PDF");
  EXPECT_EQ(dados["pecas"][0]["id"], "o11");
  EXPECT_EQ(dados["pecas"][1]["nome"], "Doc 10.pdf");
  // The list runs from o11 down to o2, which makes ten, so o1 is the one cut off. That is why
  // doc/1 must not be requested below.
  EXPECT_EQ(dados["pecas"][9]["id"], "o2");
  EXPECT_EQ(dados["pecas"][9]["conteudo_base64"], base::base64_codificar(pdf_de(MIB)));
  const auto pedidos = pedidos_desde(antes);
  EXPECT_THAT(pedidos, Contains(fmt::format("{} /api/v2/doc/2", teste::HOST_PDPJ)));
  EXPECT_THAT(pedidos, Not(Contains(fmt::format("{} /api/v2/doc/1", teste::HOST_PDPJ))));
  // Skipped files are not even requested: they are ruled out from the listing and not after a
  // download.
  EXPECT_THAT(pedidos, Not(Contains(fmt::format("{} /api/v2/doc/grande", teste::HOST_PDPJ))));
  EXPECT_THAT(pedidos, Not(Contains(fmt::format("{} /api/v2/doc/html", teste::HOST_PDPJ))));
}

TEST_F(NoChromium, ConsultaNaPlataformaNacionalFalhas) {
  const std::string plataforma = portal_->origem(teste::HOST_PDPJ);
  abrir(plataforma + "/");

  // Nineteen digits: refused before any request.
  Passo curto = de(Acao::pdpj);
  curto.valor = "0001234-56.2024.8.26.010";
  const auto antes = marca();
  EXPECT_EQ(passo(curto), "Erro Número CNJ inválido para a consulta no jus.br.");
  // The page's own calls may still be arriving; none of the query's may.
  for (const auto& p : pedidos_desde(antes)) EXPECT_THAT(p, Not(HasSubstr("/processos"))) << p;

  // From here the portal answers as if the sign-in had run out, until the flag is cleared below;
  // otherwise the 404 case would fail with the expiry text instead.
  rotas_->expirar_pdpj(true);
  EXPECT_EQ(passo(de(Acao::pdpj)),
            "Erro A sessão do jus.br expirou. Entre de novo na janela do Lexoria Helper e "
            "peça a consulta outra vez.");
  rotas_->expirar_pdpj(false);

  Passo outro = de(Acao::pdpj);
  outro.valor = "9999999-99.2024.8.26.0100";
  EXPECT_EQ(passo(outro), "Erro O jus.br não devolveu o processo (HTTP 404: Processo não encontrado).");

  // A page that never sent its bearer: the query asks for a sign-in.
  abrir(plataforma + "/?login=nao");
  Passo sem_login = de(Acao::pdpj);
  // Limits how long the query waits for a bearer that this page will not send, so the refusal
  // comes quickly.
  sem_login.teto_ms = 600;
  EXPECT_EQ(passo(sem_login),
            "Erro Entre no jus.br na janela do Lexoria Helper (gov.br ou certificado digital) "
            "e peça a consulta de novo.");
}

}  // namespace
}  // namespace lexoria
