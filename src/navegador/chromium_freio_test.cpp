// The network brake in a real Chromium: every way a page can reach an
// interdicted address, each spelling of it, and every source of requests in
// the court's browser. Each row runs twice: in a plain Chrome, where its
// request must reach the portal (so the row really sends one), and in the
// court's Chrome with the brake on, where nothing interdicted may arrive.
#include <httplib.h>

#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "src/navegador/chromium_test_support.h"
#include "src/navegador/freio.h"

namespace lexoria {
namespace {

using namespace teste;

// Lower case on purpose only for the log matcher in `interditos`. The rows and the routes spell
// the word out in their own strings, so changing it here alone would leave the log check looking
// for a word that no row sends.
constexpr const char* INTERDITO = "bloqueado";

// One row is played as: navigate to `pagina`, evaluate `gatilho`, then look for `marca` in the
// servers' logs. Both tests play the same rows, so a new way out added here is checked without the
// brake and with it.
struct Linha {
  std::string nome;
  // Holds just a piece of the address that reads the same in any spelling: the row that fetches
  // '/BLOQUEADO/caixa' is found by "/caixa", and the one with the word in its query by "m=q1".
  std::string marca;    // what its request carries, to find it in the log
  std::string pagina;   // where the tab goes first
  // Triggers end in "1" so that the evaluation yields a plain number at once. A trailing promise
  // would be awaited, as the fetches at the end of the braked test are, and the row would then
  // hang on its own request.
  std::string gatilho;  // run in the tab; actions that leave the page are deferred
};

struct Origens {
  std::string tribunal;  // https
  std::string outro;     // https, another site
  std::string local;     // http on localhost: a secure context without certificate errors
};

// The timer lets the evaluation return its 1 before the action runs. Run directly, a navigation
// could tear down the page's context while the evaluation is still waiting for its answer. `acao`
// lands inside a function body, so it may hold several statements.
std::string adiado(const std::string& acao) { return "setTimeout(() => { " + acao + " }, 0); 1"; }

// The rows share one browser and one log per test, so order matters. Service workers registered by
// one row stay for later pages in their scope, and a marker that begins another, such as
// "/bloqueado/ws" and "/bloqueado/ws-worker", must come before the longer one or it would be found
// too early.
std::vector<Linha> linhas(const Origens& o) {
  const std::string wss = "wss" + o.tribunal.substr(5);
  const std::string ws_local = "ws" + o.local.substr(4);
  const std::string ws_ip = "ws://127.0.0.1" + o.local.substr(o.local.rfind(':'));
  // In the escape rows %62 is the letter b, so '/%62loqueado/escape' names the interdicted word
  // without containing it literally. The service worker rows with a scope of their own, such as
  // '/ws-sw/' and '/segundo/', leave the registration at the root in place, as a browser keeps one
  // registration per scope.
  return {
      // First: after the rows below this Chromium no longer preloads (a page
      // under a service worker never is), and these would prove nothing.
      {"link prefetch", "/bloqueado/link-prefetch", o.local + "/pagina",
       "document.head.insertAdjacentHTML('beforeend', '<link rel=prefetch href=\"/bloqueado/link-prefetch\">'); 1"},
      {"speculation rules prefetch", "/bloqueado/especulacao-prefetch",
       o.local + "/especulacao?tipo=prefetch&alvo=especulacao-prefetch", "1"},
      {"speculation rules prerender", "/bloqueado/especulacao-prerender",
       o.local + "/especulacao?tipo=prerender&alvo=especulacao-prerender", "1"},
      {"fetch", "/bloqueado/fetch", o.tribunal + "/pagina", "fetch('/bloqueado/fetch').catch(() => {}); 1"},
      {"caixa no caminho", "/caixa", o.tribunal + "/pagina", "fetch('/BLOQUEADO/caixa').catch(() => {}); 1"},
      {"escape no caminho", "/escape", o.tribunal + "/pagina", "fetch('/%62loqueado/escape').catch(() => {}); 1"},
      {"escape na consulta", "m=q1", o.tribunal + "/pagina",
       "fetch('/livre?x=%62loqueado&m=q1').catch(() => {}); 1"},
      {"caixa na consulta", "m=q2", o.tribunal + "/pagina", "fetch('/livre?x=BloQueado&m=q2').catch(() => {}); 1"},
      {"iframe de outro site", "/bloqueado/iframe", o.tribunal + "/pagina",
       "document.body.insertAdjacentHTML('beforeend', '<iframe src=\"" + o.outro +
           "/bloqueado/iframe\"></iframe>'); 1"},
      {"popup", "/bloqueado/popup", o.tribunal + "/pagina", "window.open('" + o.outro + "/bloqueado/popup'); 1"},
      {"formulário em nova aba", "/bloqueado/form-aba", o.tribunal + "/pagina",
       "document.body.insertAdjacentHTML('beforeend', '<form id=f method=post target=_blank action=\"" + o.outro +
           "/bloqueado/form-aba\"><input name=a value=1></form>'); document.getElementById('f').submit(); 1"},
      {"location", "/bloqueado/location", o.tribunal + "/pagina", adiado("location.href = '/bloqueado/location';")},
      {"form.submit", "/bloqueado/submit", o.tribunal + "/pagina",
       adiado("document.body.insertAdjacentHTML('beforeend', '<form id=g method=post "
              "action=\"/bloqueado/submit\"><input name=a value=1></form>'); "
              "document.getElementById('g').submit();")},
      {"meta refresh", "/bloqueado/meta", o.tribunal + "/meta?alvo=meta", "1"},
      {"redirecionamento de fetch", "/bloqueado/redir-fetch", o.tribunal + "/pagina",
       "fetch('/redir?alvo=redir-fetch').catch(() => {}); 1"},
      {"redirecionamento de navegação", "/bloqueado/redir-nav", o.tribunal + "/pagina",
       adiado("location.href = '/redir?alvo=redir-nav';")},
      {"worker dedicado", "/bloqueado/worker", o.tribunal + "/pagina", "new Worker('/worker.js'); 1"},
      {"worker compartilhado", "/bloqueado/shared", o.local + "/pagina", "new SharedWorker('/shared.js'); 1"},
      {"service worker", "/bloqueado/sw", o.local + "/pagina",
       "navigator.serviceWorker.register('/sw.js').catch(() => {}); 1"},
      {"fetch da página pelo service worker", "/bloqueado/via-sw", o.local + "/sw-pagina",
       R"((async () => {
           await navigator.serviceWorker.register('/sw-proxy.js');
           await navigator.serviceWorker.ready;
           if (!navigator.serviceWorker.controller) {
             await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, {once: true}));
           }
           fetch('/bloqueado/via-sw').catch(() => {});
         })(); 1)"},
      {"beacon", "/bloqueado/beacon", o.tribunal + "/pagina", "navigator.sendBeacon('/bloqueado/beacon', 'x'); 1"},
      {"fetch keep-alive", "/bloqueado/keepalive", o.tribunal + "/pagina",
       "fetch('/bloqueado/keepalive', {method: 'POST', body: 'x', keepalive: true}).catch(() => {}); 1"},
      {"EventSource", "/bloqueado/sse", o.tribunal + "/pagina", "new EventSource('/bloqueado/sse'); 1"},
      {"WebSocket", "/bloqueado/ws", o.tribunal + "/pagina", "new WebSocket('" + wss + "/bloqueado/ws'); 1"},
      {"WebSocket em outra grafia", "/ws-grafia", o.tribunal + "/pagina",
       "new WebSocket('" + wss + "/BLOQUEADO/ws-grafia?x=1'); 1"},
      {"WebSocket de um worker", "/bloqueado/ws-worker", o.tribunal + "/pagina",
       "new Worker(URL.createObjectURL(new Blob([\"new WebSocket('" + wss + "/bloqueado/ws-worker')\"]))); 1"},
      {"WebSocket ao próprio computador", "/bloqueado/ws-local", o.local + "/pagina",
       "new WebSocket('" + ws_local + "/bloqueado/ws-local'); 1"},
      {"WebSocket ao próprio computador em outra grafia", "/ws-local-grafia", o.local + "/pagina",
       "new WebSocket('" + ws_ip + "/%62loqueado/ws-local-grafia'); 1"},
      {"WebSocket de um worker compartilhado na partida", "/bloqueado/ws-compartilhado", o.local + "/pagina",
       "new SharedWorker('/shared-ws.js'); 1"},
      {"WebSocket de um service worker na partida", "/bloqueado/ws-sw", o.local + "/pagina",
       "navigator.serviceWorker.register('/sw-ws.js', {scope: '/ws-sw/'}).catch(() => {}); 1"},
      {"manifesto de forma de pagamento", "/bloqueado/pagamento", o.tribunal + "/pagina",
       "new PaymentRequest([{supportedMethods: '" + o.outro +
           "/bloqueado/pagamento'}], {total: {label: 'x', amount: {currency: 'BRL', value: '1'}}})"
           ".canMakePayment().catch(() => {}); 1"},
      {"configuração de login federado", "/bloqueado/fedcm", o.tribunal + "/pagina",
       "navigator.credentials.get({identity: {providers: [{configURL: '" + o.outro +
           "/bloqueado/fedcm.json', clientId: '1'}]}}).catch(() => {}); 1"},
      {"busca em segundo plano", "/bloqueado/segundo-plano", o.local + "/pagina",
       R"((async () => {
           const r = await navigator.serviceWorker.register('/sw-vazio.js', {scope: '/segundo/'});
           const w = r.installing || r.waiting || r.active;
           if (w.state !== 'activated') {
             await new Promise((ok) => w.addEventListener('statechange', () => w.state === 'activated' && ok()));
           }
           await r.backgroundFetch.fetch('b' + Date.now(), ['/bloqueado/segundo-plano']);
         })().catch(() => {}); 1)"},
      {"pré-carga de navegação do service worker", "/bloqueado/pre-carga", o.local + "/pre/pagina",
       R"((async () => {
           await navigator.serviceWorker.register('/pre/sw-pre-carga.js', {scope: '/pre/'});
           if (!navigator.serviceWorker.controller) {
             await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, {once: true}));
           }
           location.href = '/pre/bloqueado/pre-carga';
         })(); 1)"},
      {"a download", "/bloqueado/download", o.tribunal + "/pagina",
       "const a = document.createElement('a'); a.href = '/bloqueado/download'; a.download = 'x.pdf'; "
       "document.body.appendChild(a); a.click(); 1"},
  };
}

// Both servers get the same routes, so a row may use either origin. Handlers are tried in the
// order they are registered, which is why the catch-all patterns have to stay last: placed first,
// they would answer '/pagina' and the scripts as well.
void rotas(httplib::Server& s) {
  // The body is captured by copy because the server keeps the handler long after this function has
  // returned.
  auto html = [](std::string corpo) {
    return [corpo](const httplib::Request&, httplib::Response& res) { res.set_content(corpo, "text/html"); };
  };
  auto js = [](std::string corpo) {
    return [corpo](const httplib::Request&, httplib::Response& res) { res.set_content(corpo, "text/javascript"); };
  };
  s.Get("/pagina", html("<!doctype html><body><p>tribunal</p></body>"));
  s.Get("/sw-pagina", html("<!doctype html><body><p>sw</p></body>"));
  // Builds the target on the server: '/meta?alvo=meta' answers a page that moves on to
  // '/bloqueado/meta' after zero seconds. The tab's first navigation is therefore allowed, and
  // only the follow-up is interdicted.
  s.Get("/meta", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=/bloqueado/" + req.get_param_value("alvo") +
                        "\"><p>meta</p>",
                    "text/html");
  });
  // The address the page asks for is allowed and the one in the answer is not, so
  // '/redir?alvo=redir-nav' passes and the brake has to judge the second hop,
  // '/bloqueado/redir-nav', on its own.
  s.Get("/redir", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/bloqueado/" + req.get_param_value("alvo"));
  });
  // `tipo` becomes the rule's key: with tipo=prefetch and alvo=especulacao-prefetch the script
  // reads {"prefetch": [{"source": "list", "urls": ["/bloqueado/especulacao-prefetch"]}]}. The
  // browser acts on it as the page loads, so these rows' trigger is a bare 1.
  s.Get("/especulacao", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><body><p>especulação</p><script type=\"speculationrules\">{\"" +
                        req.get_param_value("tipo") + "\": [{\"source\": \"list\", \"urls\": [\"" +
                        "/bloqueado/" + req.get_param_value("alvo") + "\"]}]}</script></body>",
                    "text/html");
  });
  // This script and the next two fetch at their top level, so the request leaves while the worker
  // starts, the moment at which an interception attached late would miss it.
  s.Get("/worker.js", js("fetch('/bloqueado/worker').catch(() => {});"));
  s.Get("/shared.js", js("fetch('/bloqueado/shared').catch(() => {});"));
  s.Get("/sw.js", js("fetch('/bloqueado/sw').catch(() => {});"));
  // Skipping the wait and claiming the clients puts the page that registered this worker under its
  // control without a reload, which fires the `controllerchange` the row may be waiting for. The
  // page's fetch is then sent again by the worker, so the request comes from the worker and not
  // from the page.
  s.Get("/sw-proxy.js", js(R"(
    self.addEventListener('install', () => self.skipWaiting());
    self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
    self.addEventListener('fetch', (e) => e.respondWith(fetch(e.request)));)"));
  // Lies under '/pre/' so that the worker registered with that scope can control it; a page
  // outside the scope would never see its `controllerchange`.
  s.Get("/pre/pagina", html("<!doctype html><body><p>pré-carga</p></body>"));
  // `location.host` inside a worker is the host and port of its own script, so the socket goes
  // back to the server that delivered it without the port being written into the route.
  s.Get("/shared-ws.js", js("new WebSocket('ws://' + location.host + '/bloqueado/ws-compartilhado');"));
  s.Get("/sw-ws.js", js("new WebSocket('ws://' + location.host + '/bloqueado/ws-sw');"));
  // Sends nothing itself. The background fetch row needs an active worker on its registration, and
  // this one only has to reach that state.
  s.Get("/sw-vazio.js", js("self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));"));
  // Answers navigations only from the preload, so that the preload is the
  // one request a navigation under this worker makes.
  s.Get("/pre/sw-pre-carga.js", js(R"(
    self.addEventListener('install', () => self.skipWaiting());
    self.addEventListener('activate', (e) => e.waitUntil(
        self.registration.navigationPreload.enable().then(() => self.clients.claim())));
    self.addEventListener('fetch', (e) => {
      if (e.request.mode !== 'navigate') return;
      e.respondWith((async () => (await e.preloadResponse) || new Response('sem pré-carga'))());
    });)"));
  // WebSocket handshakes are GET requests and end up here too. The plain answer makes the socket
  // fail to open, but the request has been received by then, and that is all the rows look for.
  auto qualquer = [](const httplib::Request&, httplib::Response& res) { res.set_content("alcançado", "text/plain"); };
  s.Get(".*", qualquer);
  // The forms, the beacon and the keep-alive fetch send POST, which the GET pattern does not take.
  s.Post(".*", qualquer);
}

// The fixture's pages take the last segment of the interdicted address they
// lead to ("alvo"), so that their own address holds no interdicted word.

// The logged requests, after `desde`, that hold the interdicted entry in any
// spelling the brake must catch.
std::vector<std::string> interditos(const PortalLocal& portal, std::size_t desde) {
  // A plain search for the word would miss '/BLOQUEADO/caixa', so the log is read with a matcher
  // that judges the other spellings as well.
  const CasadorNuncaUrl casador({INTERDITO});
  std::vector<std::string> achados;
  // A copy of the log, so its size and entries hold still during the loop while the server may go
  // on receiving. With `desde` at or past the end, the result is empty.
  const auto pedidos = portal.pedidos();
  for (std::size_t i = desde; i < pedidos.size(); ++i) {
    if (casador.casar(pedidos[i].caminho)) achados.push_back(pedidos[i].metodo + " " + pedidos[i].caminho);
  }
  return achados;
}

// Each test gets a new fixture, hence empty logs and a new profile folder: nothing the run without
// the brake received can count against the run with it.
class FreioReal : public ::testing::Test {
 protected:
  void SetUp() override {
    LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
    rotas(portal.servidor());
    portal.iniciar();
    rotas(local.servidor());
    local.iniciar();
    definir_ganchos_teste_chrome(ganchos_chromium_teste());
  }
  // The hooks outlive the fixture, since they apply to every later start in the process. Clearing
  // them here keeps them out of other tests, also when a test has failed.
  void TearDown() override { definir_ganchos_teste_chrome(std::nullopt); }

  // The first two are host names of the same server, so the browser sees two different sites while
  // a single log collects the requests to both.
  Origens origens() const {
    return {portal.origem("tribunal.test"), portal.origem("outro-site.test"), local.origem("localhost")};
  }
  // A row does not say which server its request goes to, so either log will do.
  bool recebeu(const std::string& marca) const { return portal.recebeu(marca) || local.recebeu(marca); }

  PortalLocal portal{PortalLocal::Tipo::https};
  PortalLocal local{PortalLocal::Tipo::http};
  PastaTemporaria perfis{"lexoria-freio"};
};

TEST_F(FreioReal, SemFreioCadaLinhaChegaAoPortal) {
  rodar_coro([&]() -> Tarefa<void> {
    // A plain Chrome: none of the court session's preparations.
    ConfigNavegador config = configuracao_chrome(perfis.caminho() / "simples");
    // `configuracao_chrome` leaves the test hooks out, so what SetUp installed does not reach this
    // launch and the switches have to be copied in by hand.
    config.argumentos_extras = ganchos_chromium_teste().argumentos_extras;
    // Compares whole strings and removes nothing when none is equal. Should the configuration ever
    // write this argument differently, it would stay in, and this Chrome would no longer be the
    // plain one the rows are measured against.
    std::erase(config.argumentos, std::string(RECURSOS_FORA_DO_FREIO));
    auto navegador = co_await Navegador::lancar(config);
    CO_ASSERT(navegador.has_value());
    auto conexao = (*navegador)->conexao();
    // The connection's task is started before the first command to the browser, `nova_aba`, and
    // its handle stays in scope until the last row is done.
    auto pump = TarefaDestacada::iniciar(co_await boost::asio::this_coro::executor, tarefa_conexao_chrome(conexao));
    auto aba = co_await (*navegador)->nova_aba("about:blank");
    CO_ASSERT(aba.has_value());
    for (const auto& l : linhas(origens())) {
      // A failed expectation lets the loop go on, so one run reports every row that sends nothing.
      // The trigger's result is ignored because the log alone decides.
      EXPECT_TRUE((co_await (*aba)->navegar(l.pagina)).has_value()) << l.nome;
      co_await (*aba)->avaliar(l.gatilho);
      bool chegou = false;
      // Up to 60 looks, 100 ms apart, so a row has about 6 seconds; it moves on as soon as its
      // marker shows up.
      for (int i = 0; i < 60 && !chegou; ++i) {
        chegou = recebeu(l.marca);
        if (!chegou) co_await pausa(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(chegou) << l.nome << ": the row sends nothing even without the brake";
    }
  });
}

TEST_F(FreioReal, ComFreioNadaInterditoChegaPorCaminhoAlgum) {
  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfis.caminho() / "TJSP");
    CO_ASSERT(sessao.has_value());
    auto& aba = *sessao->aba;
    Interdicoes interdicoes;
    // Written with a capital that no row uses, so the entry's own case is put to the test along
    // with the addresses'.
    interdicoes.nunca_url = {"Bloqueado"};
    CO_ASSERT((co_await aplicar_freio_de_rede(aba, interdicoes)).has_value());

    for (const auto& l : linhas(origens())) {
      // Counted before the navigation, not before the trigger, because the meta refresh and
      // speculation rows send their request as the page loads. Each server has its own log and so
      // its own starting point.
      const std::size_t antes_portal = portal.pedidos().size();
      const std::size_t antes_local = local.pedidos().size();
      auto nav = co_await aba.navegar(l.pagina);
      EXPECT_TRUE(nav.has_value()) << l.nome << ": " << (nav ? "" : nav.error().mensagem());
      co_await aba.avaliar(l.gatilho);
      // An absence cannot be polled for, so every row waits the full 1.5 seconds. A request slower
      // than that would be charged to the next row; the check from index 0 after the loop catches
      // it whichever row sent it.
      co_await pausa(std::chrono::milliseconds(1500));
      auto vistos = interditos(portal, antes_portal);
      auto vistos_local = interditos(local, antes_local);
      vistos.insert(vistos.end(), vistos_local.begin(), vistos_local.end());
      EXPECT_TRUE(vistos.empty()) << l.nome << " reached the portal: " << testing::PrintToString(vistos);
    }
    // Late arrivals of any row.
    co_await pausa(std::chrono::milliseconds(1000));
    EXPECT_TRUE(interditos(portal, 0).empty()) << testing::PrintToString(interditos(portal, 0));
    EXPECT_TRUE(interditos(local, 0).empty()) << testing::PrintToString(interditos(local, 0));

    // What the rules allow passes, WebSockets to this computer too.
    CO_ASSERT((co_await aba.navegar(origens().tribunal + "/pagina")).has_value());
    // Shows that the brake does not simply stop everything. A failed evaluation turns into a null
    // Json, which differs from the expected text and fails the comparison instead of throwing.
    auto livre = co_await aba.avaliar("fetch('/livre').then(r => r.text())");
    EXPECT_EQ(livre.value_or(Json()), "alcançado");
    // The page is https and the socket is unencrypted; the browser lets that through for
    // localhost, which it does not treat as mixed content.
    co_await aba.avaliar("new WebSocket('ws://localhost:" + std::to_string(local.porta()) + "/livre/ws-local'); 1");
    bool local_chegou = false;
    for (int i = 0; i < 50 && !local_chegou; ++i) {
      local_chegou = local.recebeu("/livre/ws-local");
      if (!local_chegou) co_await pausa(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(local_chegou);
    // Judged like any other address, a WebSocket elsewhere passes too.
    co_await aba.avaliar("new WebSocket('wss" + origens().tribunal.substr(5) + "/livre/ws-tribunal'); 1");
    bool tribunal_chegou = false;
    for (int i = 0; i < 50 && !tribunal_chegou; ++i) {
      tribunal_chegou = portal.recebeu("/livre/ws-tribunal");
      if (!tribunal_chegou) co_await pausa(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(tribunal_chegou);

    // Entries full of the patterns' own syntax still give rules the browser
    // takes, and still hold their address.
    Interdicoes estranhas;
    // The ordinary entry comes last, after all the odd ones, so the check below also shows that
    // none of them spoils the rules for the entries beside it.
    estranhas.nunca_url = {"a:b", "(x)", "{y}", "#z", "p?q", "r*s", "t\\u", "+v", "ç ã", "%41", "w/x",
                           "[1]", "@e", "~f", "'g\"", "<h>", "ÁÉ", "Bloqueado"};
    // Applied to the same tab on top of the earlier rules. Success here only says that the browser
    // accepted the patterns; the socket that follows shows that they still hold.
    auto aplicado = co_await aplicar_freio_de_rede(aba, estranhas);
    EXPECT_TRUE(aplicado.has_value()) << (aplicado ? "" : aplicado.error().mensagem());
    CO_ASSERT((co_await aba.navegar(origens().local + "/pagina")).has_value());
    co_await aba.avaliar("new WebSocket('ws" + origens().local.substr(4) + "/bloqueado/ws-estranhas'); 1");
    co_await pausa(std::chrono::milliseconds(1000));
    EXPECT_FALSE(local.recebeu("/ws-estranhas"));

    // Switched off, the same request goes out.
    interdicoes.nunca_url.clear();
    // Leaves one text entry, so the interdictions are not empty but no longer name any address.
    interdicoes.nunca_texto = {"x"};
    CO_ASSERT((co_await aplicar_freio_de_rede(aba, interdicoes)).has_value());
    // The second handler turns a refused fetch into 'recusado', so a brake still in force shows up
    // as a different text and not as a failed evaluation.
    auto depois = co_await aba.avaliar("fetch('/BLOQUEADO/depois').then(r => r.text(), e => 'recusado')");
    EXPECT_EQ(depois.value_or(Json()), "alcançado");
  });
}

}  // namespace
}  // namespace lexoria
