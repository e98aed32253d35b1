/*
 * Plays the agent's server side in memory, on top of a local service that does the HTTP work.
 * Installing it registers two groups of routes: the agent routes under the prefix all go through
 * atender, and the public control routes under "/teste" go through controle. Both work on the same
 * queue, playbooks, deliveries and revoke switch, so what a test sets through either the methods
 * or HTTP shows in the agent's next request. One non-recursive mutex guards that state: atender
 * holds it for the whole request, while controle takes no lock and relies on the public methods it
 * calls to lock.
 */
#include "tests/support/agente_api.h"

#include <fmt/format.h>

namespace lexoria::teste {

namespace {

const nlohmann::json kNaoAutorizado = {{"message", "device revogado"}};

}  // namespace

// Parses without exceptions; a body that is not valid JSON comes back as null, so a test can still
// list it and compare the raw text in corpo.
nlohmann::json EntregaRecebida::json() const {
  auto v = nlohmann::json::parse(corpo, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

AgenteApiLocal::AgenteApiLocal(ServicoLocal& servico, std::string prefixo)
    : servico_(servico), prefixo_(std::move(prefixo)) {}

// Each handler captures the shared_ptr, so the object lives as long as the service keeps its
// routes. The service itself is held by reference and must outlive the object.
std::shared_ptr<AgenteApiLocal> AgenteApiLocal::instalar(ServicoLocal& servico,
                                                         std::string prefixo) {
  std::shared_ptr<AgenteApiLocal> api(new AgenteApiLocal(servico, std::move(prefixo)));
  const std::pair<const char*, const char*> rotas[] = {
      {"POST", "heartbeat"},
      {"GET", "jobs/next"},
      {"POST", "jobs/{id}/result"},
      {"GET", "playbooks/{tribunal}"},
  };
  for (auto [metodo, rota] : rotas) {
    // The service matches on the prefixed pattern, but the handler gets the short name, which must
    // equal the strings atender compares.
    servico.rota(metodo, api->padrao(rota), [api, r = std::string(rota)](const PedidoRecebido& p) {
      return api->atender(r, p);
    });
  }
  const std::pair<const char*, const char*> controles[] = {
      {"POST", "/teste/jobs"},
      {"GET", "/teste/entregas"},
      {"PUT", "/teste/playbooks/{tribunal}"},
      {"POST", "/teste/revogar"},
  };
  OpcoesRota publica;
  publica.publica = true;
  for (auto [metodo, rota] : controles) {
    servico.rota(
        metodo, rota,
        [api, r = std::string(rota)](const PedidoRecebido& p) { return api->controle(r, p); },
        publica);
  }
  return api;
}

std::string AgenteApiLocal::base_url() const { return servico_.url(prefixo_); }

std::string AgenteApiLocal::padrao(std::string_view rota) const {
  return fmt::format("{}/{}", prefixo_, rota);
}

// Jobs are not validated here; whatever is queued is handed out unchanged.
void AgenteApiLocal::enfileirar(nlohmann::json job) {
  std::lock_guard trava(mutex_);
  fila_.push_back(std::move(job));
}

void AgenteApiLocal::definir_playbook(std::string tribunal, std::string corpo) {
  std::lock_guard trava(mutex_);
  auto& p = playbooks_[std::move(tribunal)];
  p.corpo = std::move(corpo);
  // The quotes are part of the tag, as HTTP writes entity tags: the first playbook gets "pb-1"
  // with its quotes. The counter is shared by all courts, so storing an identical body again still
  // changes the tag.
  p.etag = fmt::format("\"pb-{}\"", proxima_versao_++);
}

// An object without "jobs" is valid and only sets playbooks. Playbooks are stored before "jobs" is
// checked, so an error there leaves them in place. Locking is per item, inside the two methods
// called.
base::Resultado<void> AgenteApiLocal::carregar(const nlohmann::json& conteudo) {
  const nlohmann::json* jobs = &conteudo;
  if (conteudo.is_object()) {
    if (auto it = conteudo.find("playbooks"); it != conteudo.end()) {
      if (!it->is_object()) return base::falha("\"playbooks\" deve ser um objeto tribunal → playbook");
      for (const auto& [tribunal, playbook] : it->items()) definir_playbook(tribunal, playbook.dump());
    }
    auto it = conteudo.find("jobs");
    if (it == conteudo.end()) return {};
    jobs = &*it;
  }
  if (!jobs->is_array()) return base::falha("\"jobs\" deve ser uma lista de jobs");
  for (const auto& job : *jobs) enfileirar(job);
  return {};
}

void AgenteApiLocal::revogar(bool revogado) {
  std::lock_guard trava(mutex_);
  revogado_ = revogado;
}

bool AgenteApiLocal::revogado() const {
  std::lock_guard trava(mutex_);
  return revogado_;
}

std::size_t AgenteApiLocal::jobs_na_fila() const {
  std::lock_guard trava(mutex_);
  return fila_.size();
}

std::size_t AgenteApiLocal::heartbeats() const {
  std::lock_guard trava(mutex_);
  return heartbeats_;
}

std::vector<EntregaRecebida> AgenteApiLocal::entregas() const {
  std::lock_guard trava(mutex_);
  return entregas_;
}

std::optional<std::string> AgenteApiLocal::etag(const std::string& tribunal) const {
  std::lock_guard trava(mutex_);
  auto it = playbooks_.find(tribunal);
  if (it == playbooks_.end()) return std::nullopt;
  return it->second.etag;
}

RespostaLocal AgenteApiLocal::atender(const std::string& rota, const PedidoRecebido& pedido) {
  std::lock_guard trava(mutex_);
  if (revogado_) return RespostaLocal::json(kNaoAutorizado, 401);
  if (rota == "heartbeat") {
    ++heartbeats_;
    return RespostaLocal::json({{"ok", true}});
  }
  if (rota == "jobs/next") {
    if (fila_.empty()) return RespostaLocal::json({{"job", nullptr}});
    // Taking a job removes it: the next request gets the following job, or a null "job" once the
    // queue is empty.
    nlohmann::json job = std::move(fila_.front());
    fila_.pop_front();
    return RespostaLocal::json({{"job", std::move(job)}});
  }
  if (rota == "jobs/{id}/result") {
    // The raw segment: "-5" must arrive as written.
    std::string alvo = pedido.alvo.substr(0, pedido.alvo.find('?'));
    // Relies on the route pattern for the "/result" ending. For ".../jobs/-5/result?x=1" the query
    // goes first, then the ending, and what follows the last slash is "-5".
    alvo.erase(alvo.size() - std::string_view("/result").size());
    entregas_.push_back({alvo.substr(alvo.rfind('/') + 1), pedido.corpo});
    return RespostaLocal::json({{"ok", true}});
  }
  auto it = playbooks_.find(pedido.parametro("tribunal").value_or(""));
  if (it == playbooks_.end()) return RespostaLocal::json({{"message", "playbook não encontrado"}}, 404);
  if (pedido.cabecalho("If-None-Match") == it->second.etag) {
    return RespostaLocal::texto("", 304).com_cabecalho("ETag", it->second.etag);
  }
  RespostaLocal r = RespostaLocal::texto(it->second.corpo, 200, "application/json");
  r.com_cabecalho("ETag", it->second.etag);
  return r;
}

RespostaLocal AgenteApiLocal::controle(const std::string& rota, const PedidoRecebido& pedido) {
  const nlohmann::json corpo = pedido.json();
  if (rota == "/teste/jobs") {
    if (!corpo.is_object()) return RespostaLocal::json({{"message", "um job (objeto JSON)"}}, 400);
    enfileirar(corpo);
    return RespostaLocal::json({{"na_fila", jobs_na_fila()}});
  }
  if (rota == "/teste/entregas") {
    nlohmann::json lista = nlohmann::json::array();
    for (const auto& e : entregas()) lista.push_back({{"id", e.id}, {"resultado", e.json()}});
    return RespostaLocal::json(lista);
  }
  if (rota == "/teste/revogar") {
    // Revokes unless the body is an object saying otherwise: no body or {} revokes, {"revogado":
    // false} restores access.
    revogar(!corpo.is_object() || corpo.value("revogado", true));
    return RespostaLocal::json({{"revogado", revogado()}});
  }
  if (corpo.is_discarded() || corpo.is_null()) {
    return RespostaLocal::json({{"message", "um playbook (JSON)"}}, 400);
  }
  // Stores the bytes as received, not a new dump of the parsed JSON, so the agent reads exactly
  // what was sent.
  definir_playbook(pedido.parametro("tribunal").value_or(""), pedido.corpo);
  return RespostaLocal::json({{"etag", etag(pedido.parametro("tribunal").value_or("")).value_or("")}});
}

}  // namespace lexoria::teste
