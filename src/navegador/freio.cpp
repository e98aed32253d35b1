// The connection task and the browser-wide network brake.
#include "src/navegador/freio.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/navegador/chrome.h"
#include "src/playbook/texto.h"

// Command parameters are built in a statement of their own: g++ 12 rejects
// a braced JSON initialiser inside an expression that holds a co_await.
namespace lexoria {
namespace {

void imprimir(const std::string& linha) { std::fprintf(stderr, "%s\n", linha.c_str()); }

std::string texto_de(const Json& j, const char* ponteiro) {
  const Json::json_pointer p(ponteiro);
  if (!j.contains(p) || !j.at(p).is_string()) return {};
  return j.at(p).get<std::string>();
}

// Targets that can load something of their own.
bool governado(const std::string& tipo) {
  return tipo == "page" || tipo == "iframe" || tipo == "worker" || tipo == "shared_worker" ||
         tipo == "service_worker";
}

// Interface objects are configurable properties of the global object, and a
// worker has no other window to fetch them back from.
constexpr const char* SEM_WEBSOCKET = "delete self.WebSocket; delete self.WebSocketStream; void 0";

bool documento(const std::string& tipo) { return tipo == "page" || tipo == "iframe"; }

Json pedido_regras(const RegrasFreio& regras) {
  return {{"matchedNetworkConditions", regras_websocket(regras.variantes())}};
}

// While the brake is on, no service worker stands between a document's
// requests and the network. A navigation that a service worker answers
// starts a preload request from the browser, which the interception does not
// pause; without the worker the navigation itself goes out, and is paused.
ComandoDevtools comando_sem_service_worker(const RegrasFreio& regras) {
  return {"Network.setBypassServiceWorker", {{"bypass", regras.ligado()}}};
}

// The first failure of a batch, or success.
base::Resultado<void> primeira_falha(const std::vector<base::Resultado<Json>>& respostas) {
  for (const auto& r : respostas) {
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Sets the current rules on one target, again when the brake changed
// meanwhile, so a target prepared during a switch ends with the new rules.
Tarefa<base::Resultado<void>> aplicar_regras_alvo(ConexaoDevtools& conexao, const RegrasFreio& regras,
                                                  const std::string& sessao, const std::string& tipo) {
  for (;;) {
    const std::uint64_t geracao = regras.geracao();
    std::vector<ComandoDevtools> lista;
    lista.push_back({"Network.emulateNetworkConditionsByRule", pedido_regras(regras)});
    if (documento(tipo)) lista.push_back(comando_sem_service_worker(regras));
    // A shared worker started while the brake was off keeps no WebSocket
    // constructor once it is on.
    if (regras.ligado() && tipo == "shared_worker") {
      lista.push_back({"Runtime.evaluate", {{"expression", SEM_WEBSOCKET}}});
    }
    auto r = primeira_falha(co_await conexao.comandos(std::move(lista), sessao));
    if (!r || regras.geracao() == geracao) co_return r;
  }
}

// A brake string as a literal of URLPattern's constructor strings, which
// take no regular expressions here and compare case-sensitively: its
// normalised form, "*" and "?" each standing for any run (the request
// patterns' "?" is one character; the larger net is the safe side). None
// when a URL without escapes cannot hold it (a blank, a letter outside
// ASCII): such a URL is offline anyway.
std::optional<std::string> literal_padrao(std::string_view variante) {
  const std::string normal = normalizar_texto(variante);
  std::string literal;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const auto c = static_cast<unsigned char>(normal[i]);
    if (c <= ' ' || c > '~') return std::nullopt;
    if (c == '*' || c == '?') {
      literal += '*';
    } else if (c == '\\' && i + 1 < normal.size()) {
      // The request patterns' escape: the next character as itself.
      continue;
    } else if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      literal += static_cast<char>(c);
    } else {
      literal += '\\';
      literal += static_cast<char>(c);
    }
  }
  return literal;
}

// Whether a literal can stand in a host name or a user name as the browser
// writes them; anything else is escaped there, and escapes are offline.
bool literal_de_nome(std::string_view literal) {
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::islower(u) && !std::isdigit(u) && c != '-' && c != '.' && c != '*') return false;
  }
  return true;
}

// A target the browser auto-attached. One that can load anything is told to
// hold its own new frames and workers and gets the WebSocket rules, and the
// replies are awaited before it may run: a worker opens its first WebSocket
// at once, and only a reply says the rules are in place. Then pages and
// frames get the bearer hook like the court tab and a held target is let go,
// in one batch, in this order. Only what a held target answers is awaited:
// a held page or service worker answers the Network domain only once it
// runs (a page applies the rules without it), while a dedicated or shared
// worker applies them only with it on.
Tarefa<void> preparar_alvo(std::shared_ptr<ConexaoDevtools> conexao, std::shared_ptr<RegrasFreio> regras,
                           EventoDevtools evento) {
  const std::string sessao = texto_de(evento.parametros, "/sessionId");
  if (sessao.empty()) co_return;
  const std::string tipo = texto_de(evento.parametros, "/targetInfo/type");
  const bool esperando =
      evento.parametros.is_object() && evento.parametros.value("waitingForDebugger", false);
  const bool doc = documento(tipo);
  const bool rede_antes = tipo == "worker" || tipo == "shared_worker";

  auto contar_falhas = [](const std::vector<ComandoDevtools>& lote,
                          const std::vector<base::Resultado<Json>>& respostas) {
    for (std::size_t i = 0; i < respostas.size() && i < lote.size(); ++i) {
      if (respostas[i]) continue;
      // setAutoAttach fails harmlessly on targets that have nothing to attach.
      if (lote[i].metodo == "Target.setAutoAttach") continue;
      imprimir(fmt::format("não consegui preparar uma nova aba ({}): {}", lote[i].metodo,
                           respostas[i].error().mensagem()));
    }
  };

  std::vector<ComandoDevtools> lote;
  if (governado(tipo)) {
    regras->adicionar_sessao(sessao, texto_de(evento.parametros, "/targetInfo/targetId"), tipo);
    const std::uint64_t geracao = regras->geracao();
    std::vector<ComandoDevtools> rede;
    rede.push_back({"Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}});
    if (rede_antes) rede.push_back({"Network.enable"});
    const std::size_t primeira_regra = rede.size();
    rede.push_back({"Network.emulateNetworkConditionsByRule", pedido_regras(*regras)});
    // The rules do not reach a shared worker's WebSockets: while the brake
    // is on, it starts without them.
    if (regras->ligado() && tipo == "shared_worker") {
      rede.push_back({"Runtime.evaluate", {{"expression", SEM_WEBSOCKET}}});
    }
    auto respostas = co_await conexao->comandos(rede, sessao);
    contar_falhas(rede, respostas);
    bool com_regras =
        respostas.size() == rede.size() &&
        std::all_of(respostas.begin() + static_cast<std::ptrdiff_t>(primeira_regra), respostas.end(),
                    [](const auto& r) { return r.has_value() && !r->contains("exceptionDetails"); });
    // The brake switched while the rules were on their way.
    if (com_regras && regras->geracao() != geracao) {
      auto r = co_await aplicar_regras_alvo(*conexao, *regras, sessao, tipo);
      if (!r) imprimir(fmt::format("não consegui preparar uma nova aba: {}", r.error().mensagem()));
      com_regras = r.has_value();
    }
    // Let go without its rules, a target could reach what the brake refuses;
    // held, it does nothing at all.
    if (!com_regras && regras->ligado()) co_return;
    if (!rede_antes) lote.push_back({"Network.enable"});
    if (doc) lote.push_back(comando_sem_service_worker(*regras));
  }
  if (doc) lote.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", SCRIPT_GANCHO_BEARER}}});
  if (esperando) lote.push_back({"Runtime.runIfWaitingForDebugger"});
  if (lote.empty()) co_return;
  contar_falhas(lote, co_await conexao->comandos(lote, sessao));
}

// Answers one paused request on the session that paused it.
Tarefa<void> responder(std::shared_ptr<ConexaoDevtools> conexao, EventoDevtools evento, std::string url,
                       bool recusar) {
  Json resposta = {{"requestId", texto_de(evento.parametros, "/requestId")}};
  if (recusar) resposta["errorReason"] = "BlockedByClient";
  auto r = co_await conexao->comando(recusar ? "Fetch.failRequest" : "Fetch.continueRequest",
                                     std::move(resposta), evento.sessao);
  // A request let go that has meanwhile ended (its frame closed) fails to
  // continue harmlessly; only a refusal that failed is worth a line.
  if (!r && recusar) imprimir(fmt::format("freio de rede não recusou {}: {}", url, r.error().mensagem()));
}

}  // namespace

RegrasFreio::RegrasFreio()
    : conjunto_(std::make_shared<const Conjunto>(Conjunto{{}, CasadorNuncaUrl({}), 0})) {}

void RegrasFreio::definir(const std::vector<std::string>& variantes) {
  std::lock_guard trava(mutex_conjunto_);
  conjunto_ = std::make_shared<const Conjunto>(
      Conjunto{variantes, CasadorNuncaUrl(variantes), conjunto_->geracao + 1});
}

std::shared_ptr<const RegrasFreio::Conjunto> RegrasFreio::atual() const {
  std::lock_guard trava(mutex_conjunto_);
  return conjunto_;
}

bool RegrasFreio::ligado() const { return !atual()->variantes.empty(); }

std::uint64_t RegrasFreio::geracao() const { return atual()->geracao; }

std::optional<std::string> RegrasFreio::recusa(std::string_view url) const {
  const auto c = atual();
  // The variants normalise to their entry, so they stand for it here.
  if (const std::string* entrada = c->casador.casar(url)) return *entrada;
  for (const std::string& v : c->variantes) {
    if (casa_padrao(fmt::format("*{}*", v), url)) return v;
  }
  return std::nullopt;
}

void RegrasFreio::adicionar_sessao(std::string sessao, std::string alvo, std::string tipo) {
  std::lock_guard trava(mutex_sessoes_);
  sessoes_.push_back({std::move(sessao), std::move(alvo), std::move(tipo)});
}

void RegrasFreio::remover_sessao(std::string_view sessao) {
  std::lock_guard trava(mutex_sessoes_);
  std::erase_if(sessoes_, [&](const SessaoAlvo& s) { return s.sessao == sessao; });
}

std::vector<RegrasFreio::SessaoAlvo> RegrasFreio::sessoes() const {
  std::lock_guard trava(mutex_sessoes_);
  return sessoes_;
}

bool casa_padrao(std::string_view padrao, std::string_view texto) {
  std::size_t p = 0, t = 0;
  std::size_t estrela = std::string_view::npos, marca = 0;
  while (t < texto.size()) {
    if (p < padrao.size()) {
      const char c = padrao[p];
      if (c == '*') {
        estrela = ++p;
        marca = t;
        continue;
      }
      if (c == '?') {
        ++p;
        ++t;
        continue;
      }
      if (c == '\\' && p + 1 < padrao.size()) {
        if (padrao[p + 1] == texto[t]) {
          p += 2;
          ++t;
          continue;
        }
      } else if (c == texto[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (estrela == std::string_view::npos) return false;
    p = estrela;
    t = ++marca;
  }
  while (p < padrao.size() && padrao[p] == '*') ++p;
  return p == padrao.size();
}

std::vector<std::string> RegrasFreio::variantes() const { return atual()->variantes; }

Json regras_websocket(const std::vector<std::string>& variantes) {
  Json regras = Json::array();
  if (variantes.empty()) return regras;
  auto offline = [&](std::string padrao) {
    regras.push_back(Json{{"urlPattern", std::move(padrao)}, {"offline", true}, {"latency", 0},
                          {"downloadThroughput", -1}, {"uploadThroughput", -1}});
  };
  // One rule per part of the URL that can hold the text; "\?" opens the
  // query after a wildcard path.
  auto em_cada_parte = [&](const std::string& esquema, const std::string& texto, bool nomes) {
    offline(fmt::format("{}://*:*/*{}*", esquema, texto));
    offline(fmt::format("{}://*:*/*\\?*{}*", esquema, texto));
    offline(fmt::format("{}://*{}*@*:*/*", esquema, texto));
    offline(fmt::format("{}://*:*{}*@*:*/*", esquema, texto));
    if (nomes) offline(fmt::format("{}://*{}*:*/*", esquema, texto));
  };
  std::vector<std::string> literais;
  for (const std::string& v : variantes) {
    auto literal = literal_padrao(v);
    if (literal && std::find(literais.begin(), literais.end(), *literal) == literais.end()) {
      literais.push_back(std::move(*literal));
    }
  }
  for (const char* esquema : {"ws", "wss"}) {
    for (const std::string& literal : literais) {
      if (literal.empty()) {
        offline(fmt::format("{}://*:*/*", esquema));
      } else {
        em_cada_parte(esquema, literal, literal_de_nome(literal));
      }
    }
    // The rules compare as written, the matcher in lower case and decoded: a
    // capital or an escape outside the host name (which the browser writes
    // in lower case and never escapes) is where the two could part.
    em_cada_parte(esquema, "%", false);
    for (char letra = 'A'; letra <= 'Z'; ++letra) em_cada_parte(esquema, std::string(1, letra), false);
  }
  return regras;
}

Tarefa<void> tarefa_conexao_chrome(std::shared_ptr<ConexaoDevtools> conexao) {
  for (;;) {
    auto r = co_await conexao->proximo_evento();
    if (!r) co_return;
  }
}

std::shared_ptr<Assinatura> assinar_freio(const Aba& aba) {
  // Every session: requests paused by the browser-wide interception arrive
  // on the browser's own session, new targets on their parent's.
  return aba.conexao()->assinar(
      {"Fetch.requestPaused", "Target.attachedToTarget", "Target.detachedFromTarget"}, std::nullopt);
}

Tarefa<void> tarefa_freio_de_rede(std::shared_ptr<Aba> aba, std::shared_ptr<Assinatura> eventos) {
  auto conexao = aba->conexao();
  auto regras = aba->regras_freio();
  for (;;) {
    auto evento = co_await eventos->proximo();
    if (!evento) co_return;
    if (evento->metodo == "Target.attachedToTarget") {
      // Beside the answers, not before them: a new tab's first request may
      // be paused already, and the tab answers nothing until it is let go.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            preparar_alvo(conexao, regras, std::move(*evento)), boost::asio::detached);
      continue;
    }
    if (evento->metodo == "Target.detachedFromTarget") {
      regras->remover_sessao(texto_de(evento->parametros, "/sessionId"));
      continue;
    }
    std::string url = texto_de(evento->parametros, "/request/url");
    const bool recusar = regras->recusa(url).has_value();
    // Judged here, in arrival order; answered beside the next judgements, so
    // a page of two hundred requests does not wait for two hundred round
    // trips one after the other.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          responder(conexao, std::move(*evento), std::move(url), recusar),
                          boost::asio::detached);
  }
}

Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba& aba,
                                                     const std::vector<std::string>& variantes) {
  auto regras = aba.regras_freio();
  // Judged by the new rules from here on, also what is paused already.
  regras->definir(variantes);
  const bool ligado = regras->ligado();
  // Every request of the browser is paused while the brake is on: the
  // patterns of the interception compare text as written, and the brake
  // must not miss another spelling of an interdicted address.
  Json parametros = Json::object();
  if (ligado) {
    parametros["patterns"] = Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}});
  }
  auto r = co_await aba.conexao()->comando(ligado ? "Fetch.enable" : "Fetch.disable",
                                           std::move(parametros));
  if (!r) co_return base::falha(fmt::format("freio de rede não aplicado ({})", r.error().mensagem()));

  for (const auto& s : regras->sessoes()) {
    auto w = co_await aplicar_regras_alvo(*aba.conexao(), *regras, s.sessao, s.tipo);
    if (w) continue;
    // Other targets come and go (a closed popup); the court tab must hold.
    if (s.alvo == aba.id_alvo()) {
      co_return base::falha(fmt::format("freio de rede não aplicado ({})", w.error().mensagem()));
    }
    imprimir(fmt::format("freio de rede não aplicado a um alvo de {}: {}", s.alvo, w.error().mensagem()));
  }
  co_return base::Resultado<void>{};
}

}  // namespace lexoria
