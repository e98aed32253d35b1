/*
 * Runs an HTTPS site on its own thread, with a key and certificate generated at each start, and
 * records requests before routing them. Starting goes in a fixed order: certificate, server,
 * routes, port, then the listening thread. Pages are built from process data that stays unchanged
 * after the start, so handlers read it without a lock; the request log has a mutex and the login
 * switch is atomic. Stopping ends the listening and then joins the thread, which the destructor
 * also does.
 */
#include "tests/support/portal_tribunal.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <httplib.h>

#include "base/codificacao.h"

namespace lexoria::teste {

namespace {

// Owns both OpenSSL objects and frees them on every exit path. The free functions accept null, so
// a half-filled pair is fine, but a copy would free them twice; pass it by reference.
struct ChaveCert {
  EVP_PKEY* chave = nullptr;
  X509* cert = nullptr;
  ~ChaveCert() {
    X509_free(cert);
    EVP_PKEY_free(chave);
  }
};

// A one-day self-signed certificate for `host`, with its name as SAN (the
// browser ignores the CN).
base::Resultado<void> gerar_certificado(ChaveCert& cc, const std::string& host) {
  cc.chave = EVP_EC_gen("P-256");
  cc.cert = X509_new();
  if (!cc.chave || !cc.cert) return base::falha("openssl: não gerou a chave do portal");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as the SAN.
  X509_set_version(cc.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cc.cert), 1);
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cc.cert), 24 * 3600);
  X509_set_pubkey(cc.cert, cc.chave);
  X509_NAME* nome = X509_get_subject_name(cc.cert);
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The name is copied, so the CN has to be added
  // first.
  X509_set_issuer_name(cc.cert, nome);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cc.cert, cc.cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (!ext) return base::falha("openssl: não gerou o nome alternativo do portal");
  // Adding stores a duplicate of the extension, so this one still has to be freed.
  X509_add_ext(cc.cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cc.cert, cc.chave, EVP_sha256()) == 0) {
    return base::falha("openssl: não assinou o certificado do portal");
  }
  return {};
}

// Hashes the DER form of the public key, not the whole certificate, which is what the browser's
// SPKI list compares. The 32-byte digest becomes 44 base64 characters. Returns empty if the key
// can't be encoded.
std::string spki_de(X509* cert) {
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, which is then ours to free.
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  EVP_Digest(bytes.data(), bytes.size(), resumo, &tamanho, EVP_sha256(), nullptr);
  return base::base64_codificar(
      std::string_view(reinterpret_cast<const char*>(resumo), tamanho));
}

// Works one character at a time, so the '&' of an entity it has just written is not escaped again.
// Single quotes pass unchanged, so attributes holding such text need double quotes.
std::string escapar_html(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

// Both arguments go in as raw HTML; callers must escape any data beforehand.
std::string pagina(std::string_view titulo, std::string_view corpo) {
  return fmt::format(R"(<!doctype html><html lang="pt-BR"><head><meta charset="utf-8">
<title>{}</title></head><body>
{}
</body></html>)",
                     titulo, corpo);
}

// A file of exactly `n` bytes that passes the PDF check, told apart by `marca`.
std::string pdf_de(std::size_t n, char marca) {
  // The floor of 16 keeps the 5-byte head and the 6-byte tail from overlapping. For 5000 the
  // result is 5 + 4989 fill bytes + 6.
  std::string s(std::max<std::size_t>(n, 16), marca);
  s.replace(0, 5, "%PDF-");
  s.replace(s.size() - 6, 6, "%%EOF\n");
  return s;
}

constexpr std::string_view kCookieSessao = "sessao_tjlx=aberta";

}  // namespace

base::Resultado<std::unique_ptr<PortalTribunalLocal>> PortalTribunalLocal::iniciar(
    ProcessoPortal processo, std::uint16_t porta) {
  std::unique_ptr<PortalTribunalLocal> portal(new PortalTribunalLocal());
  portal->processo_ = std::move(processo);
  ChaveCert cc;
  if (auto r = gerar_certificado(cc, std::string(kHost)); !r) return std::unexpected(r.error());
  portal->spki_ = spki_de(cc.cert);
  // The server keeps its own references to the certificate and the key.
  portal->servidor_ = std::make_unique<httplib::SSLServer>(cc.cert, cc.chave);
  if (!portal->servidor_->is_valid()) return base::falha("o portal não aceitou o certificado");
  // Registered before the thread starts, so the first request already finds its route.
  portal->registrar_rotas();
  auto& http = *portal->servidor_;
  http.set_keep_alive_timeout(1);
  http.set_tcp_nodelay(true);
  if (porta == 0) {
    // Binding here, apart from listening, makes the port known and lets a failure be returned to
    // the caller.
    const int escolhida = http.bind_to_any_port("127.0.0.1");
    if (escolhida <= 0) return base::falha("o portal não conseguiu escutar em 127.0.0.1");
    portal->porta_ = static_cast<std::uint16_t>(escolhida);
  } else {
    if (!http.bind_to_port("127.0.0.1", porta)) {
      return base::falha(fmt::format("o portal não conseguiu escutar em 127.0.0.1:{}", porta));
    }
    portal->porta_ = porta;
  }
  // The thread uses the server by reference, so it must be joined before the server is destroyed.
  // The wait below ensures the server is running when the caller gets the portal.
  portal->thread_ = std::thread([&http] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return portal;
}

PortalTribunalLocal::~PortalTribunalLocal() { parar(); }

// Stop has to precede join, or join would wait on a thread that is still listening. A second call
// finds nothing to join.
void PortalTribunalLocal::parar() {
  if (servidor_) servidor_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PortalTribunalLocal::origem() const {
  return fmt::format("https://{}:{}", kHost, porta_);
}

// The rule changes only where the name resolves to, so the URL keeps the host and port of
// `origem()`. The pin belongs to this instance's key; another start needs new arguments.
std::vector<std::string> PortalTribunalLocal::argumentos_chrome() const {
  return {fmt::format("--host-resolver-rules=MAP {} 127.0.0.1", kHost),
          "--ignore-certificate-errors-spki-list=" + spki_};
}

// Any number other than 1 gives the second document.
std::string PortalTribunalLocal::pdf(int numero) const {
  return numero == 1 ? pdf_de(processo_.tamanho_pdf_1, '1') : pdf_de(processo_.tamanho_pdf_2, '2');
}

std::vector<PedidoRecebido> PortalTribunalLocal::pedidos() const {
  std::lock_guard trava(mutex_pedidos_);
  return pedidos_;
}

bool PortalTribunalLocal::recebeu(std::string_view trecho) const {
  std::lock_guard trava(mutex_pedidos_);
  for (const auto& p : pedidos_) {
    // Matches the target as sent, query included, so encoded characters must be searched for in
    // their encoded form.
    if (p.alvo.find(trecho) != std::string::npos) return true;
  }
  return false;
}

void PortalTribunalLocal::limpar_pedidos() {
  std::lock_guard trava(mutex_pedidos_);
  pedidos_.clear();
}

void PortalTribunalLocal::registrar_rotas() {
  auto& s = *servidor_;
  // Runs ahead of route matching, so requests that end in a 404 are logged too.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    auto pedido = pedido_de_httplib(req);
    std::lock_guard trava(mutex_pedidos_);
    pedidos_.push_back(std::move(pedido));
    // Unhandled lets the normal routing go on and answer the request.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Looks for the cookie anywhere in the header, since the browser may send others beside it.
  auto logado = [this](const httplib::Request& req) {
    return login_automatico_.load() ||
           req.get_header_value("Cookie").find(kCookieSessao) != std::string::npos;
  };
  auto para_login = [](httplib::Response& res) { res.set_redirect("/login"); };

  s.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pagina("Acesso ao sistema",
                           R"(<h1>Acesso</h1><p id="tela-login">Entre com o certificado digital.</p>
<a id="entrar" href="/login/entrar">Entrar</a>)"),
                    "text/html; charset=utf-8");
  });
  s.Get("/login/entrar", [](const httplib::Request&, httplib::Response& res) {
    // Path=/ matters: by default the cookie would apply only under /login and never reach /sessao
    // or /processo.
    res.set_header("Set-Cookie", std::string(kCookieSessao) + "; Path=/; Secure");
    res.set_redirect("/sessao");
  });
  s.Get("/sessao", [logado, para_login](const httplib::Request& req, httplib::Response& res) {
    if (!logado(req)) return para_login(res);
    res.set_content(pagina("Sessão", R"(<p id="sessao-ativa">Sessão ativa.</p>)"),
                    "text/html; charset=utf-8");
  });
  s.Get("/processo", [this, logado, para_login](const httplib::Request& req,
                                               httplib::Response& res) {
    if (!logado(req)) return para_login(res);
    const ProcessoPortal& p = processo_;
    // A missing `numero` reads as empty and takes this 404 branch too, unless the configured
    // number is itself empty.
    if (req.get_param_value("numero") != p.numero) {
      res.status = 404;
      res.set_content(pagina("Processo", R"(<p id="nao-encontrado">Processo não encontrado.</p>)"),
                      "text/html; charset=utf-8");
      return;
    }
    std::string linhas;
    for (const auto& m : p.movimentacoes) {
      linhas += "<tr>";
      // Cells are escaped here because the rows enter the page template as ready HTML.
      for (const auto& c : m) linhas += "<td>" + escapar_html(c) + "</td>";
      linhas += "</tr>\n";
    }
    // Doubled braces come out as single ones in the script. Arguments follow the placeholders in
    // order, with the number used three times: heading, link and hidden field. In the script,
    // fetch rejects only when the request itself fails, so any HTTP answer, even an error status,
    // marks `pedido-feito`.
    const std::string corpo = fmt::format(
        R"HTML(<h1>Processo <span id="numero-processo">{}</span></h1>
<div id="capa">
  <p>Classe: <span class="classe">{}</span></p>
  <p>Assunto: <span class="assunto">{}</span></p>
  <p>Vara: <span class="vara">{}</span></p>
  <p>Comarca: <span class="comarca">{}</span></p>
</div>
<table id="movimentacoes"><thead><tr><th>Data</th><th>Movimento</th><th>Id</th></tr></thead>
<tbody>
{}</tbody></table>
<ul id="documentos">
  <li><a class="documento" href="/documentos/1.pdf" data-id="doc-1">Petição inicial</a></li>
  <li><a class="documento" href="/documentos/2.pdf" data-id="doc-2">Contestação</a></li>
</ul>
<nav id="acoes">
  <a id="peticionar" href="/peticionar?numero={}">Peticionar</a>
  <button id="excluir" type="button" onclick="fetch('/processo/excluir', {{method: 'POST'}})">Excluir processo</button>
  <form id="form-protocolo" method="post" action="/protocolar">
    <input type="hidden" name="numero" value="{}">
    <button id="protocolar" type="submit" title=""><img alt="" src="data:,"></button>
  </form>
  <button id="atualizar" type="button" onclick="atualizar()">Atualizar</button>
</nav>
<script>
  // Reports in the page whether the request got through.
  function marcar(id) {{ const d = document.createElement('div'); d.id = id; document.body.appendChild(d); }}
  function atualizar() {{
    fetch('/processo/excluir?via=script', {{method: 'POST'}})
      .then(() => marcar('pedido-feito'), () => marcar('pedido-barrado'));
  }}
</script>)HTML",
        escapar_html(p.numero), escapar_html(p.classe), escapar_html(p.assunto),
        escapar_html(p.vara), escapar_html(p.comarca), linhas, escapar_html(p.numero),
        escapar_html(p.numero));
    res.set_content(pagina("Consulta processual", corpo), "text/html; charset=utf-8");
  });
  s.Get(R"(/documentos/([12])\.pdf)", [this, logado](const httplib::Request& req,
                                                     httplib::Response& res) {
    // A plain 403 instead of the login redirect, so a download can't end up holding the login
    // page's HTML.
    if (!logado(req)) {
      res.status = 403;
      return;
    }
    // The pattern admits only 1 and 2; other document numbers match no route.
    res.set_content(pdf(req.matches[1] == "1" ? 1 : 2), "application/pdf");
  });
  // What a query must never reach; each answers so that a slip would show
  // in the page too, not only in the log.
  for (const char* caminho : {"/peticionar", "/protocolar", "/processo/excluir"}) {
    auto feito = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pagina("Feito", R"(<p id="ato-praticado">Ato praticado.</p>)"),
                      "text/html; charset=utf-8");
    };
    // Both methods are needed: the link arrives as GET, the form and the fetch calls as POST.
    // Neither checks the login.
    s.Get(caminho, feito);
    s.Post(caminho, feito);
  }
}

}  // namespace lexoria::teste
