#pragma once
// The agent API of the stand-in service, for the court-job road: heartbeat,
// the job queue behind `jobs/next`, the result post (every delivery the
// service accepted is kept, duplicates included, so tests can count them;
// refused tries stay in the service's journal) and the court playbooks with
// their ETags.
//
// The bearer check is the service's own (`ServicoLocal::exigir_token`); the
// revoke switch here turns every agent route into 401. Scripted faults go
// through the service's `falhar` with `padrao(rota)`.
//
// Tests and the demo fill it through the mutation API below, or over HTTP
// through the control routes under "/teste" (no bearer: they stand for the
// office's web panel, not for the agent).
//
// Thread-safe: handlers run on the service's worker threads.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "tests/support/servico_local.h"

namespace lexoria::teste {

// One result post as it arrived.
struct EntregaRecebida {
  std::string id;  // the path segment as sent
  std::string corpo;

  nlohmann::json json() const;
};

class AgenteApiLocal {
 public:
  static constexpr std::string_view kPrefixo = "/api/v1/agent";

  static std::shared_ptr<AgenteApiLocal> instalar(ServicoLocal& servico,
                                                  std::string prefixo = std::string(kPrefixo));

  // The agent API base ("http://127.0.0.1:PORT/api/v1/agent").
  std::string base_url() const;
  // A route's pattern for the service's faults: "heartbeat", "jobs/next",
  // "jobs/{id}/result", "playbooks/{tribunal}".
  std::string padrao(std::string_view rota) const;

  // --- mutation API ---
  // Appends a job to the queue; `jobs/next` hands them out in order.
  void enfileirar(nlohmann::json job);
  // The court's playbook as its raw body; a new ETag each time.
  void definir_playbook(std::string tribunal, std::string corpo);
  // {"jobs": [...], "playbooks": {court: playbook}}, or a bare array of jobs.
  base::Resultado<void> carregar(const nlohmann::json& conteudo);
  // Every agent route answers 401 while revoked.
  void revogar(bool revogado = true);
  bool revogado() const;

  std::size_t jobs_na_fila() const;
  std::size_t heartbeats() const;
  std::vector<EntregaRecebida> entregas() const;
  std::optional<std::string> etag(const std::string& tribunal) const;

 private:
  AgenteApiLocal(ServicoLocal& servico, std::string prefixo);
  void registrar_rotas();
  RespostaLocal atender(const std::string& rota, const PedidoRecebido& pedido);
  RespostaLocal controle(const std::string& rota, const PedidoRecebido& pedido);

  ServicoLocal& servico_;
  const std::string prefixo_;

  mutable std::mutex mutex_;  // guards every field below
  std::deque<nlohmann::json> fila_;
  struct PlaybookLocal {
    std::string corpo;
    std::string etag;
  };
  std::map<std::string, PlaybookLocal> playbooks_;
  std::uint64_t proxima_versao_ = 1;
  std::vector<EntregaRecebida> entregas_;
  std::size_t heartbeats_ = 0;
  bool revogado_ = false;
};

}  // namespace lexoria::teste
