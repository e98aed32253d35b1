#include "src/motor/clique.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/motor/sondas.h"
#include "src/playbook/interdicoes.h"

// Command parameters are built in a statement of their own: g++ 12 rejects
// a braced JSON initialiser inside an expression that holds a co_await.
namespace lexoria {

namespace {

// Scrolls the element to the centre of the view unless it is fully visible.
constexpr const char* ROLAR = R"JS(function() {
  if (!this.isConnected) return 'o elemento saiu do documento';
  if (this.nodeType !== Node.ELEMENT_NODE) return 'o nó não é um elemento';
  const r = this.getBoundingClientRect();
  if (!(r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth)) {
    this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  }
  return '';
})JS";

// Called on the element with the node at the click point and the
// never-click rules. Answers a handle: `recusa` set when the point already
// fails the rules; otherwise a guard is armed on the window, in the capture
// phase, for every event a press and a release dispatch. At each trusted
// one it judges the node the event reached, and cancels the event (and
// every listener after it) when that node is not the one judged here or
// fails the rules now. `encerrar()` disarms it and says what it saw.
constexpr const char* ARMAR = R"JS(function(no, regras) {
  const el = this;
  const subir = (p) => (p.parentNode instanceof ShadowRoot ? p.parentNode.host : p.parentNode);
  // Events reach elements, not the text inside them.
  while (no && no.nodeType !== Node.ELEMENT_NODE) no = subir(no);
  if (!no) no = el;
  const casa = (p, regra) => {
    // A rule the browser cannot parse refuses rather than lets through.
    try { return p.matches(regra); } catch (x) { return true; }
  };
  // The first rule the node, an ancestor across shadow roots, or the control
  // of a label among them matches.
  const regraDe = (n) => {
    const vistos = [];
    for (let p = n; p; p = subir(p)) {
      if (p.nodeType !== Node.ELEMENT_NODE) continue;
      vistos.push(p);
      if (p.localName === 'label' && p.control) {
        for (let q = p.control; q; q = subir(q)) if (q.nodeType === Node.ELEMENT_NODE) vistos.push(q);
      }
    }
    for (const p of vistos) for (const r of regras) if (casa(p, r)) return r;
    return null;
  };
  const quadro = (n) => n.nodeType === Node.ELEMENT_NODE &&
      /^(iframe|frame|object|embed|fencedframe|portal)$/.test(n.localName);
  const dentro = (n) => { for (let p = n; p; p = subir(p)) if (p === el) return true; return false; };
  // What a listener on the window sees: a closed shadow tree shows its host.
  const visivel = (n) => {
    let v = n;
    for (let r = n.getRootNode(); r instanceof ShadowRoot; r = r.host.getRootNode()) {
      if (r.mode === 'closed') v = r.host;
    }
    return v;
  };
  const estado = { recusa: null, regra: null, visto: false };
  const alca = { get recusa() { return estado.recusa; }, get regra() { return estado.regra; },
                 encerrar() { return { recusa: estado.recusa, regra: estado.regra, visto: estado.visto }; } };
  if (quadro(no)) { estado.recusa = 'quadro'; return alca; }
  estado.regra = regraDe(no);
  if (estado.regra !== null) { estado.recusa = 'regra'; return alca; }
  if (!dentro(no)) { estado.recusa = 'desviado'; return alca; }
  const esperado = visivel(no);
  // A click on a label goes on to its control, judged with it above.
  const controles = [];
  for (let p = no; p; p = subir(p)) {
    if (p.nodeType === Node.ELEMENT_NODE && p.localName === 'label' && p.control) controles.push(visivel(p.control));
  }
  const tipos = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'auxclick', 'dblclick',
                 'contextmenu'];
  const guarda = (ev) => {
    if (!ev.isTrusted) return;
    estado.visto = true;
    // The deepest node the page may see, open shadow trees included.
    const atingido = ev.composedPath()[0];
    const alvo = atingido === esperado ? no : atingido;
    const regra = alvo instanceof Node ? regraDe(alvo) : null;
    const previsto = atingido === esperado || controles.includes(atingido);
    const motivo = regra !== null ? 'regra' : (previsto ? null : 'desviado');
    if (motivo === null) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (estado.recusa === null) { estado.recusa = motivo; estado.regra = regra; }
  };
  for (const t of tipos) window.addEventListener(t, guarda, true);
  alca.encerrar = () => {
    for (const t of tipos) window.removeEventListener(t, guarda, true);
    return { recusa: estado.recusa, regra: estado.regra, visto: estado.visto };
  };
  return alca;
})JS";

constexpr const char* LER = "function() { return { recusa: this.recusa, regra: this.regra }; }";
constexpr const char* ENCERRAR = "function() { return this.encerrar(); }";

std::string texto_de(const Json& j, const char* ponteiro) {
  const Json::json_pointer p(ponteiro);
  if (!j.contains(p) || !j.at(p).is_string()) return {};
  return j.at(p).get<std::string>();
}

std::int64_t inteiro_de(const Json& j, const char* ponteiro) {
  const Json::json_pointer p(ponteiro);
  if (!j.contains(p) || !j.at(p).is_number_integer()) return 0;
  return j.at(p).get<std::int64_t>();
}

std::unexpected<FalhaPasso> erro(std::string mensagem) { return falha_passo(base::Erro(std::move(mensagem))); }

// A refusal as the click check words it.
std::unexpected<FalhaPasso> recusar(const Interdicoes& regras, std::vector<std::string> casou) {
  AlvoClique alvo;
  alvo.casou = std::move(casou);
  auto v = checar_clique(regras, alvo);
  return falha_passo(Interdicao{v ? std::string(RECUSA_CLIQUE_DESVIADO) : std::move(v).error()});
}

// The guard's verdict, when it refuses.
std::optional<std::unexpected<FalhaPasso>> veredito(const Interdicoes& regras, const Json& estado,
                                                    bool exigir_visto) {
  const std::string recusa = texto_de(estado, "/recusa");
  if (recusa == "regra") return recusar(regras, {texto_de(estado, "/regra")});
  if (recusa == "desviado") return falha_passo(Interdicao{std::string(RECUSA_CLIQUE_DESVIADO)});
  const bool visto = estado.is_object() && estado.value("visto", true);
  // What the page cannot see (a frame's content, or a press that went to
  // another document) cannot be shown to pass the never-click rules.
  if ((recusa == "quadro" || (exigir_visto && !visto)) && !regras.nunca_clicar.empty()) {
    return recusar(regras, regras.nunca_clicar);
  }
  return std::nullopt;
}

// Runtime.callFunctionOn on an object, by value or by reference.
Tarefa<base::Resultado<Json>> chamar(Aba& aba, const std::string& objeto, const char* funcao, Json argumentos,
                                     bool por_valor) {
  Json pedido = {{"functionDeclaration", funcao},
                 {"objectId", objeto},
                 {"arguments", std::move(argumentos)},
                 {"returnByValue", por_valor}};
  auto r = co_await aba.comando("Runtime.callFunctionOn", std::move(pedido));
  if (!r) co_return r;
  if (auto d = r->find("exceptionDetails"); d != r->end()) {
    co_return base::falha(fmt::format("o script falhou na página: {}", texto_de(*d, "/exception/description")));
  }
  co_return r->contains("result") ? r->at("result") : Json::object();
}

// Runtime.releaseObject, best effort: what a call hands back by reference
// stays alive in the page until the document goes, one per click otherwise.
Tarefa<void> soltar(Aba& aba, std::string objeto) {
  if (objeto.empty() || !aba.conexao()->viva()) co_return;
  Json pedido = {{"objectId", std::move(objeto)}};
  (void)co_await aba.comando("Runtime.releaseObject", std::move(pedido));
}

// The press and release at (x, y) with the guard `id_alca` armed, and its
// verdict. The guard is disarmed on every path: left armed, it would cancel
// the next trusted click in this document (a refusal, or a step that
// reports done having done nothing).
Tarefa<ResultadoPasso> pressionar_guardado(Aba& aba, const std::string& id_alca, std::int64_t x,
                                           std::int64_t y, const Interdicoes& regras,
                                           bool outro_quadro) {
  std::optional<ResultadoPasso> falhou;
  auto antes = co_await chamar(aba, id_alca, LER, Json::array(), true);
  if (!antes) {
    falhou = falha_passo(std::move(antes).error());
  } else if (auto v = veredito(regras, antes->value("value", Json::object()), false)) {
    falhou = *v;
  } else {
    for (const char* tipo : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Json p = {{"type", tipo}, {"x", x}, {"y", y}};
      if (std::string_view(tipo) != "mouseMoved") {
        p["button"] = "left";
        p["clickCount"] = 1;
      }
      auto r = co_await aba.comando("Input.dispatchMouseEvent", std::move(p));
      if (!r) {
        falhou = falha_passo(std::move(r).error());
        break;
      }
    }
  }
  auto depois = co_await chamar(aba, id_alca, ENCERRAR, Json::array(), true);
  if (falhou) co_return std::move(*falhou);
  // The click may have left the page (a link followed): nothing left to ask.
  if (!depois) co_return ResultadoPasso{};
  if (auto v = veredito(regras, depois->value("value", Json::object()), !outro_quadro)) co_return *v;
  co_return ResultadoPasso{};
}

}  // namespace

Tarefa<ResultadoPasso> clicar_no_ponto(Aba& aba, const Elemento& elemento, const Interdicoes& regras) {
  auto rolagem = co_await chamar(aba, elemento.id_objeto, ROLAR, Json::array(), true);
  if (!rolagem) co_return falha_passo(std::move(rolagem).error());
  if (const std::string motivo = texto_de(*rolagem, "/value"); !motivo.empty()) {
    co_return erro(fmt::format("não consegui clicar: {}", motivo));
  }
  Json pedido_quads = {{"objectId", elemento.id_objeto}};
  auto quads = co_await aba.comando("DOM.getContentQuads", std::move(pedido_quads));
  if (!quads) co_return falha_passo(std::move(quads).error());
  const Json vazio = Json::array();
  const Json& lista = quads->contains("quads") ? quads->at("quads") : vazio;
  auto numero = [](const Json& v) { return v.is_number(); };
  if (!lista.is_array() || lista.empty() || !lista[0].is_array() || lista[0].size() != 8 ||
      !std::all_of(lista[0].begin(), lista[0].end(), numero)) {
    co_return erro("não consegui clicar: o elemento não tem área visível");
  }
  double cx = 0, cy = 0;
  for (int i = 0; i < 4; ++i) {
    cx += lista[0][2 * i].get<double>() / 4;
    cy += lista[0][2 * i + 1].get<double>() / 4;
  }
  // The point is asked of the page in whole pixels; the press goes to the
  // very point that was judged.
  const auto x = static_cast<std::int64_t>(std::floor(cx));
  const auto y = static_cast<std::int64_t>(std::floor(cy));

  Json pedido_ponto = {{"x", x}, {"y", y}, {"includeUserAgentShadowDOM", false}, {"ignorePointerEventsNone", false}};
  auto ponto = co_await aba.comando("DOM.getNodeForLocation", std::move(pedido_ponto));
  // Nothing of this document there: the click would land elsewhere.
  if (!ponto) co_return falha_passo(Interdicao{std::string(RECUSA_CLIQUE_DESVIADO)});
  auto arvore = co_await aba.comando("Page.getFrameTree");
  if (!arvore) co_return falha_passo(std::move(arvore).error());
  const bool outro_quadro = texto_de(*ponto, "/frameId") != texto_de(*arvore, "/frameTree/frame/id");
  if (outro_quadro) {
    if (auto v = veredito(regras, Json{{"recusa", "quadro"}}, false)) co_return *v;
  }
  Json pedido_no = {{"backendNodeId", inteiro_de(*ponto, "/backendNodeId")}};
  auto no = co_await aba.comando("DOM.resolveNode", std::move(pedido_no));
  if (!no) co_return falha_passo(std::move(no).error());
  const std::string id_no = texto_de(*no, "/object/objectId");
  if (id_no.empty()) co_return erro("não consegui clicar: o ponto do clique não pôde ser lido");

  // A node of a frame's own document has no place in this page's tree; the
  // guard then watches only whether the press reaches this document at all.
  Json argumentos = Json::array({Json{{"objectId", outro_quadro ? elemento.id_objeto : id_no}},
                                 Json{{"value", regras.nunca_clicar}}});
  auto alca = co_await chamar(aba, elemento.id_objeto, ARMAR, std::move(argumentos), false);
  const std::string id_alca = alca ? texto_de(*alca, "/objectId") : std::string();
  ResultadoPasso resultado;
  if (!alca) {
    resultado = falha_passo(std::move(alca).error());
  } else if (id_alca.empty()) {
    resultado = erro("não consegui clicar: a guarda do clique não foi armada");
  } else {
    resultado = co_await pressionar_guardado(aba, id_alca, x, y, regras, outro_quadro);
  }
  co_await soltar(aba, id_alca);
  co_await soltar(aba, id_no);
  co_return resultado;
}

}  // namespace lexoria
