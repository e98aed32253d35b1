#pragma once
// HTTP client on libcurl, shared by the agent API, pairing, the update feed
// and the Drive API.
//
// Calls are blocking; `enviar_async` and friends run them on the runtime's
// blocking pool. One `ClienteHttp` may serve any number of concurrent calls
// and reuses connections between them. TLS peers are always verified.
//
// Secrets: the bearer token travels only in the Authorization header and never
// appears in an error text.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/erro.h"
#include "base/http_requisicao.h"
#include "base/http_resposta.h"
#include "base/tarefa.h"

namespace base {

struct ConfigCliente {
  std::optional<std::string> user_agent;  // no User-Agent header when absent
  std::optional<std::chrono::milliseconds> tempo_conexao;
  std::optional<std::chrono::milliseconds> tempo_total;
  // Off by default: a redirect is returned as the reply. When on, curl drops
  // the Authorization header on a change of host.
  bool seguir_redirecionamentos = false;
};

class ClienteHttp {
 public:
  explicit ClienteHttp(ConfigCliente config = {});
  ~ClienteHttp();
  ClienteHttp(const ClienteHttp&) = delete;
  ClienteHttp& operator=(const ClienteHttp&) = delete;

  const ConfigCliente& config() const { return config_; }

  // Sends the request and reads the whole reply. Any status is a success of
  // the call; only transport failures are errors (tempo_esgotado, cancelado,
  // transitorio for connection faults).
  Resultado<Resposta> enviar(const Requisicao& requisicao) const;

  // Streams the body of a 2xx reply into `destino`. Any other status ends the
  // transfer after the head without reading the body.
  Resultado<ResultadoDownload> baixar(const Requisicao& requisicao,
                                      DestinoCorpo& destino,
                                      const OpcoesDownload& opcoes = {}) const;

  // `baixar` into a file created (or truncated) only once a 2xx head arrived;
  // it is flushed and closed at the end. The file is left in place on
  // failure: its owner deletes it.
  Resultado<ResultadoDownload> baixar_para_arquivo(
      const Requisicao& requisicao, const std::filesystem::path& destino,
      const OpcoesDownload& opcoes = {}) const;

  // The same calls on the blocking pool, for tasks. The client (and
  // `destino`) must stay alive until the task resumes.
  Tarefa<Resultado<Resposta>> enviar_async(Requisicao requisicao) const;
  Tarefa<Resultado<ResultadoDownload>> baixar_async(
      Requisicao requisicao, DestinoCorpo& destino,
      OpcoesDownload opcoes = {}) const;
  Tarefa<Resultado<ResultadoDownload>> baixar_para_arquivo_async(
      Requisicao requisicao, std::filesystem::path destino,
      OpcoesDownload opcoes = {}) const;

 private:
  struct Compartilhado;
  ConfigCliente config_;
  std::unique_ptr<Compartilhado> compartilhado_;
};

}  // namespace base
