/*
 * Serves the pages, PDFs and JSON replies that step tests run against. The constructor of
 * RotasPortal registers the routes on a server it does not own. Buttons on the court pages write
 * to #saida, so a test can read from the page which control really acted. The platform's root page
 * sends the bearer, the API routes compare it, and expirar_pdpj switches those routes to 401 while
 * the server is running.
 */
#pragma once
// The pages a court portal and the national platform serve to the step
// tests, added to the shared HTTPS fixture portal. Hosts are told apart by
// the Host header (the browser maps every name to 127.0.0.1).

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lexoria::teste {

inline constexpr const char* HOST_TRIBUNAL = "esaj.tj.jus.br";
inline constexpr const char* HOST_OUTRO = "outro.jus.br";
inline constexpr const char* HOST_PDPJ = "portaldeservicos.pdpj.jus.br";
// The root page sends this exact value and the API compares the whole header with it, prefix
// included.
inline constexpr const char* BEARER_PDPJ = "Bearer tok-123";
// The bare digits of 0001234-56.2024.8.26.0100, the form in which the replies carry the number, so
// a client has to strip punctuation before comparing.
inline constexpr const char* NUMERO_PDPJ = "00012345620248260100";
inline constexpr std::size_t MIB = 1024 * 1024;

// A file of exactly `n` bytes that passes the PDF check.
inline std::string pdf_de(std::size_t n) {
  // `n` must be at least 11, so that the 5-byte header and the 6-byte trailer do not overlap. Both
  // replacements keep the length: for 2000 the trailer takes bytes 1994 to 1999.
  std::string s(n, 'x');
  s.replace(0, 5, "%PDF-");
  s.replace(n - 6, 6, "%%EOF\n");
  return s;
}

// The API route captures `this`, so the object must outlive the serving of requests.
class RotasPortal {
 public:
  // Adds the routes to `servidor`, which must not be started yet.
  explicit RotasPortal(httplib::Server& servidor) { rotas(servidor); }

  // The platform answers 401 to every API call while expired.
  void expirar_pdpj(bool sim) {
    // Handlers run on the server's threads while a test calls this from its own.
    std::lock_guard l(mutex_);
    pdpj_expirado_ = sim;
  }

 private:
  void rotas(httplib::Server& s) {
    // Browsers ask for the icon unprompted.
    s.Get("/favicon.ico", [](const auto&, httplib::Response& res) { res.status = 404; });
    s.Get("/pagina", [](const auto&, httplib::Response& res) {
      // The buttons have type "button", so a click changes #saida without submitting the form. On
      // #icone the telling word is only in the image's alt text. Two elements match .vara, the
      // second document link has neither text nor data-id, and #tarde is added after 700 ms, which
      // gives a waiting step something to wait for.
      res.set_content(R"(<!doctype html><html><head><meta charset="utf-8"><title>Consulta</title></head>
<body>
<form method="post" action="/enviar">
  <input id="numero" value="abc">
  <button id="buscar" type="button" onclick="document.getElementById('saida').textContent='clicado'">Consultar</button>
  <button id="excluir" type="button" onclick="document.getElementById('saida').textContent='excluido'">Excluir processo</button>
</form>
<button id="icone" type="button" onclick="document.getElementById('saida').textContent='icone'"><img alt="Apagar tudo" src="data:,"></button>
<div id="saida">inicial</div>
<table><tr class="linha"><td> a </td><td>b</td></tr><tr class="linha"><td>c</td><td> d </td></tr></table>
<div id="capa"><span class="classe">Procedimento Comum</span><span class="vara"> 1ª Vara </span><b class="vara">2ª Vara</b></div>
<a class="doc" href="/pdf/tam/2000" data-id="d1">Petição inicial</a>
<a class="doc" href="/pdf/tam/3000" id="x2"></a>
<script>setTimeout(() => { const d = document.createElement('div'); d.id = 'tarde'; document.body.appendChild(d); }, 700);</script>
</body></html>)",
                      "text/html; charset=utf-8");
    });
    // Clicks that would act on more than the element a step names. Every
    // pointer event that reaches the page is written down.
    s.Get("/cliques", [](const auto&, httplib::Response& res) {
      // In the first box the transparent #protocolar lies over #ver, so a press aimed at #ver
      // lands on the other button. #icone sits inside a button whose text names the act, while the
      // link and the form reveal theirs only in href and action. The 3000px spacer puts #longe out
      // of view, under a cover that has no handler. The listeners on window use the capture phase,
      // so they log an event such as `click:ver` before the button's own handler runs.
      res.set_content(R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>.icone { display: inline-block; width: 12px; height: 12px; background: #000; }
.caixa { position: relative; width: 200px; height: 40px; }
.caixa > * { position: absolute; left: 0; top: 0; width: 200px; height: 40px; }</style>
<script>
window.__eventos = [];
for (const t of ['pointermove', 'pointerdown', 'pointerup', 'mousemove', 'mousedown', 'mouseup', 'click']) {
  window.addEventListener(t, (e) => window.__eventos.push(t + ':' + (e.target.id || e.target.tagName)), true);
}
function saida(t) { document.getElementById('saida').textContent = t; }
</script></head><body>
<div class="caixa"><button id="ver" type="button" onclick="saida('ver')">Ver</button>
<button id="protocolar" type="button" style="opacity: 0" onclick="saida('protocolado')">Protocolar</button></div>
<button id="botao-protocolar" type="button" onclick="saida('protocolado')">Protocolar <span id="icone" class="icone"></span></button>
<a id="link-peticionar" href="/Peticionar">Abrir</a>
<form action="/protocolar/novo" method="get"><button id="enviar-form">Consultar</button></form>
<div id="saida">inicial</div>
<div style="height: 3000px"></div>
<div class="caixa"><button id="longe" type="button" onclick="saida('longe')">Ver mais</button>
<div id="capa-longe" style="opacity: 0"></div></div>
</body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    // Elements a click reaches through something else: a label's control,
    // a frame, shadow trees open and closed, and a button the page moves
    // under the pointer as it arrives. Each writes its name in #saida.
    s.Get("/cliques-indiretos", [](const auto&, httplib::Response& res) {
      // The class `perigoso` marks the controls that get activated indirectly. Clicking #rotulo
      // also clicks the checkbox, whose handler writes "caixa". A closed shadow root reads as null
      // from its host, so page script cannot look inside it as it can with the open one.
      // #armadilha waits off screen at -400px and jumps over #mover on the first pointermove, so
      // what was under the pointer before the move is not what the press hits.
      res.set_content(R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>label, .bloco, button { display: block; width: 200px; height: 40px; margin: 4px 0; }
iframe { width: 200px; height: 40px; border: 0; display: block; }</style>
<script>function saida(t) { document.getElementById('saida').textContent = t; }</script></head><body>
<label id="rotulo" for="caixa">Ver detalhes</label>
<input id="caixa" class="perigoso" type="checkbox" onclick="saida('caixa')">
<div id="moldura" class="bloco"><iframe srcdoc="<style>body { margin: 0 } button { width: 200px; height: 40px }</style><button class=perigoso onclick=&quot;parent.saida('quadro')&quot;>Ok</button>"></iframe></div>
<div id="hospedeiro-aberto" class="bloco"></div>
<div id="hospedeiro-fechado" class="bloco"></div>
<button id="mover" type="button" onclick="saida('mover')">Ver</button>
<button id="armadilha" class="perigoso" type="button" style="position: fixed; left: -400px; top: 0; margin: 0"
  onclick="saida('armadilha')">Ok</button>
<div id="saida">inicial</div>
<script>
for (const [id, modo] of [['hospedeiro-aberto', 'open'], ['hospedeiro-fechado', 'closed']]) {
  const raiz = document.getElementById(id).attachShadow({mode: modo});
  raiz.innerHTML = '<style>button { width: 200px; height: 40px; margin: 0 }</style><button class="perigoso">Ok</button>';
  raiz.querySelector('button').onclick = () => saida(modo);
}
document.getElementById('mover').addEventListener('pointermove', () => {
  const r = document.getElementById('mover').getBoundingClientRect();
  const a = document.getElementById('armadilha');
  a.style.left = r.left + 'px';
  a.style.top = r.top + 'px';
}, {once: true});
</script></body></html>)HTML",
                      "text/html; charset=utf-8");
    });
    // A page whose links are the `u` parameters, in order.
    s.Get("/links", [](const httplib::Request& req, httplib::Response& res) {
      std::string html = "<!doctype html><meta charset=\"utf-8\"><body>";
      // The parameter may repeat: `/links?u=/a&u=/b` gives links named "Doc 0" and "Doc 1", and no
      // `u` gives an empty body. Values go into the href as they are, so they must not contain a
      // double quote.
      for (std::size_t i = 0; i < req.get_param_value_count("u"); ++i) {
        html += fmt::format("<a class=\"doc\" href=\"{}\">Doc {}</a>", req.get_param_value("u", i), i);
      }
      res.set_content(html + "</body>", "text/html; charset=utf-8");
    });
    s.Get(R"(/pdf/tam/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The path sets the size, so /pdf/tam/2000 answers with 2000 bytes and a declared length.
      res.set_content(pdf_de(std::stoul(req.matches[1])), "application/pdf");
    });
    // Streamed without a declared length.
    s.Get(R"(/pdf/fluxo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The provider runs after this handler has returned, so the lambda has to share ownership of
      // the body.
      auto corpo = std::make_shared<std::string>(pdf_de(std::stoul(req.matches[1])));
      res.set_chunked_content_provider(
          "application/pdf", [corpo](std::size_t offset, httplib::DataSink& sink) {
            // Sends at most 64 KiB per call: 150000 bytes go out as 65536, 65536 and 18928.
            const std::size_t n = std::min<std::size_t>(64 * 1024, corpo->size() - offset);
            sink.write(corpo->data() + offset, n);
            // A chunked body has no length to end it, so the last piece has to be followed by
            // done().
            if (offset + n == corpo->size()) sink.done();
            return true;
          });
    });
    s.Get("/pdf/redir", [](const auto&, httplib::Response& res) {
      // Ends at a valid PDF, so the redirect is all that sets this address apart from a direct
      // one.
      res.set_redirect("/pdf/tam/2000");
    });
    s.Get("/pdf/html", [](const auto&, httplib::Response& res) {
      // Answers with a success status, so only the type and the body show that this is no PDF.
      res.set_content("<!doctype html><title>Login</title><p>Entre de novo</p>", "text/html");
    });

    // The national platform: its page sends the bearer through XMLHttpRequest
    // as the real one does, and its API wants that bearer back.
    s.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      // A missing parameter reads as empty and counts as logged in; only `?login=nao` leaves the
      // bearer unsent.
      const bool com_login = req.get_param_value("login") != "nao";
      // fmt turns doubled braces into literal ones; the two single pairs take the bare word true
      // or false and the bearer.
      res.set_content(fmt::format(R"(<!doctype html><meta charset="utf-8"><title>PDPJ</title>
<script>
if ({}) {{
  const x = new XMLHttpRequest();
  x.open('GET', '/api/v2/ping');
  x.setRequestHeader('Authorization', '{}');
  x.send();
}}
</script>)",
                                  com_login ? "true" : "false", BEARER_PDPJ),
                      "text/html; charset=utf-8");
    });
    s.Get(R"(/api/v2/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the login check alone and is released before any reply body is built.
        // The check precedes the path tests, so even an unknown path answers 401 without the
        // bearer.
        std::lock_guard l(mutex_);
        if (pdpj_expirado_ || req.get_header_value("Authorization") != BEARER_PDPJ) {
          res.status = 401;
          // This message lacks the no-access wording, so consultarPdpj goes on to its status test
          // and reports an expired session.
          res.set_content(R"({"message":"Unauthorized"})", "application/json");
          return;
        }
      }
      // The capture leaves out the /api/v2/ prefix, and the query string is read separately
      // through get_param_value.
      const std::string caminho = req.matches[1];
      if (caminho == "ping") return res.set_content("{}", "application/json");
      // The body is 1 MiB whatever size the detail declares for the document.
      if (caminho.rfind("doc/", 0) == 0) return res.set_content(pdf_de(MIB), "application/pdf");
      if (caminho == "processos" && req.get_param_value("numeroProcesso") == NUMERO_PDPJ) {
        return res.set_content(lista_pdpj().dump(), "application/json");
      }
      if (caminho == std::string("processos/") + NUMERO_PDPJ) {
        return res.set_content(detalhe_pdpj().dump(), "application/json");
      }
      // Any other number ends here too, and consultarPdpj quotes the message after "HTTP 404".
      res.status = 404;
      res.set_content(R"({"message":"Processo não encontrado"})", "application/json");
    });
  }

  static nlohmann::json lista_pdpj() {
    // consultarPdpj drops the entry with the empty description and sorts the rest newest first.
    // The two entries with equal times keep their order, giving Conclusos with "3", Juntada with
    // null and Distribuído with "1".
    return {{"content",
             {{{"numeroProcesso", "0001234-56.2024.8.26.0100"},
               {"tramitacoes",
                {{{"movimentos",
                   {{{"dataHora", "2024-01-05T10:00:00"}, {"descricao", "Distribuído"}, {"sequencia", 1}},
                    {{"dataHora", "2024-03-01T09:00:00"}, {"descricao", "Conclusos"}, {"sequencia", 3}},
                    {{"dataHora", "2024-03-01T09:00:00"}, {"descricao", "Juntada"}},
                    {{"dataHora", "2024-02-01"}, {"descricao", ""}}}}}}}}}}};
  }

  // Twelve 1 MiB PDFs, an HTML decision and a declared 40 MiB PDF.
  static nlohmann::json detalhe_pdpj() {
    nlohmann::json docs = nlohmann::json::array();
    // Ten targets is the query's limit, so of these twelve it takes o11 down to o2 and leaves out
    // o1 and o0.
    for (int i = 0; i < 12; ++i) {
      // The zero-padded day makes text order equal date order, from 2024-04-01 to 2024-04-12.
      // "Sentença.PDF" already ends in the suffix, whose test ignores case, and stays as it is,
      // while "Doc 10" becomes "Doc 10.pdf".
      docs.push_back({{"arquivo", {{"tipo", "application/pdf"}, {"tamanho", MIB}}},
                      {"hrefBinario", fmt::format("/doc/{}", i)},
                      {"nome", i == 11 ? "Sentença.PDF" : fmt::format("Doc {}", i)},
                      {"idOrigem", fmt::format("o{}", i)},
                      {"dataHoraJuntada", fmt::format("2024-04-{:02}T10:00:00", i + 1)}});
    }
    // Newer than the twelve PDFs, so the query meets it before them and has to pass over it by
    // type.
    docs.push_back({{"arquivo", {{"tipo", "text/html"}, {"tamanho", 10}}},
                    {"hrefBinario", "/doc/html"},
                    {"dataHoraJuntada", "2024-05-01"}});
    // The newest of all and above the 10 MiB limit for one file: it must be skipped without ending
    // the selection, or no document would be left.
    docs.push_back({{"arquivo", {{"tipo", "application/pdf"}, {"tamanho", 40 * MIB}}},
                    {"hrefBinario", "/doc/grande"},
                    {"dataHoraJuntada", "2024-05-02"}});
    // The process comes inside an array, one of the two shapes the query accepts. It has no
    // movements of its own, so they have to come from the list reply. Classe and assunto are
    // arrays too, while orgaoJulgador is a plain object.
    return nlohmann::json::array(
        {{{"numeroProcesso", "0001234-56.2024.8.26.0100"},
          {"tramitacaoAtual",
           {{"classe", {{{"descricao", "Procedimento Comum Cível"}}}},
            {"assunto", {{{"descricao", "Indenização"}}}},
            {"orgaoJulgador", {{"nome", "1ª Vara Cível"}}},
            {"documentos", docs}}}}});
  }

  std::mutex mutex_;
  bool pdpj_expirado_ = false;  // guarded by mutex_
};

}  // namespace lexoria::teste
