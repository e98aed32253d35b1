// The connection task and the browser-wide network brake.
#include "src/navegador/freio.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/navegador/chrome.h"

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

Json pedido_regras(bool ligado) { return {{"matchedNetworkConditions", regras_websocket(ligado)}}; }

// Sets the current WebSocket rules on one target, again when the brake
// changed meanwhile, so a target prepared during a switch ends with the new
// rules.
Tarefa<base::Resultado<Json>> aplicar_regras_websocket(ConexaoDevtools& conexao,
                                                       const RegrasFreio& regras,
                                                       const std::string& sessao) {
  for (;;) {
    const std::uint64_t geracao = regras.geracao();
    auto r = co_await conexao.comando("Network.emulateNetworkConditionsByRule",
                                      pedido_regras(regras.ligado()), sessao);
    if (!r || regras.geracao() == geracao) co_return r;
  }
}

// A target the browser auto-attached. One that can load anything is told to
// hold its own new frames and workers and gets the WebSocket rules; pages and
// frames get the bearer hook like the court tab; then a held target is let
// go. All in one batch, in this order: a held page may answer some of them
// only once it runs, and the browser has applied the rules by the time it
// reads the release.
Tarefa<void> preparar_alvo(std::shared_ptr<ConexaoDevtools> conexao, std::shared_ptr<RegrasFreio> regras,
                           EventoDevtools evento) {
  const std::string sessao = texto_de(evento.parametros, "/sessionId");
  if (sessao.empty()) co_return;
  const std::string tipo = texto_de(evento.parametros, "/targetInfo/type");
  const bool esperando =
      evento.parametros.is_object() && evento.parametros.value("waitingForDebugger", false);
  const bool governa = governado(tipo);

  std::vector<ComandoDevtools> lote;
  std::uint64_t geracao = 0;
  if (governa) {
    regras->adicionar_sessao(sessao, texto_de(evento.parametros, "/targetInfo/targetId"));
    geracao = regras->geracao();
    lote.push_back({"Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}});
    lote.push_back({"Network.enable"});
    lote.push_back({"Network.emulateNetworkConditionsByRule", pedido_regras(regras->ligado())});
  }
  if (tipo == "page" || tipo == "iframe") {
    lote.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", SCRIPT_GANCHO_BEARER}}});
  }
  if (esperando) lote.push_back({"Runtime.runIfWaitingForDebugger"});
  if (lote.empty()) co_return;

  auto respostas = co_await conexao->comandos(lote, sessao);
  for (std::size_t i = 0; i < respostas.size(); ++i) {
    if (respostas[i]) continue;
    // setAutoAttach fails harmlessly on targets that have nothing to attach.
    if (lote[i].metodo == "Target.setAutoAttach") continue;
    imprimir(fmt::format("não consegui preparar uma nova aba ({}): {}", lote[i].metodo,
                         respostas[i].error().mensagem()));
  }
  // The brake switched while the batch was on its way.
  if (governa && regras->geracao() != geracao) {
    auto r = co_await aplicar_regras_websocket(*conexao, *regras, sessao);
    if (!r) imprimir(fmt::format("não consegui preparar uma nova aba: {}", r.error().mensagem()));
  }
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

void RegrasFreio::adicionar_sessao(std::string sessao, std::string alvo) {
  std::lock_guard trava(mutex_sessoes_);
  sessoes_.push_back({std::move(sessao), std::move(alvo)});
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

Json regras_websocket(bool ligado) {
  Json regras = Json::array();
  if (!ligado) return regras;
  auto regra = [](std::string padrao, bool offline) {
    return Json{{"urlPattern", std::move(padrao)}, {"offline", offline}, {"latency", 0},
                {"downloadThroughput", -1},          {"uploadThroughput", -1}};
  };
  // The first rule that matches wins.
  for (const char* esquema : {"ws", "wss"}) {
    for (const char* host : {"localhost", "127.0.0.1", "[\\:\\:1]"}) {
      regras.push_back(regra(fmt::format("{}://{}:*/*", esquema, host), false));
    }
  }
  for (const char* esquema : {"ws", "wss"}) regras.push_back(regra(fmt::format("{}://*:*/*", esquema), true));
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
    auto w = co_await aplicar_regras_websocket(*aba.conexao(), *regras, s.sessao);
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
