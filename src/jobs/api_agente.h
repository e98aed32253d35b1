#pragma once
// The agent API client: heartbeat, the job pull, the result post and the
// court playbook fetch, each one request with the device token as bearer.
//
// Every failure is a value and nothing here prints: the work loop and the
// job runner decide what to show and whether to try again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <variant>

#include "base/http_cliente.h"
#include "src/playbook/playbook.h"
#include "src/registros/job_remoto.h"
#include "src/registros/resultado.h"

namespace lexoria {

// Bounds connecting, sending and reading of every request but the result
// post.
inline constexpr std::chrono::seconds TEMPO_TOTAL_API{45};
// The result post is bounded by progress instead: a result of tens of MB
// over a slow upload takes minutes, and a total limit would make it
// undeliverable for ever. It is abandoned only when fewer than these bytes
// per second move for the whole window.
inline constexpr std::uint64_t PROGRESSO_MINIMO_RESULTADO = 4 * 1024;
inline constexpr std::chrono::seconds JANELA_PROGRESSO_RESULTADO{30};
// No reply of the agent API is read past this: a larger 2xx body is a
// transient failure, a larger failure body is cut.
inline constexpr std::size_t LIMITE_RESPOSTA_API = std::size_t{1} << 20;
// Failure bodies are cut to this many bytes before they go into a message,
// which is printed every cycle.
inline constexpr std::size_t LIMITE_CORPO_MENSAGEM = 2000;

// The context of every agent API call of one run of the work loop.
struct ApiAgente {
  std::shared_ptr<const base::ClienteHttp> cliente;
  std::string base;   // BASE_API, without a trailing slash
  std::string token;  // the device token, sent only as bearer
  // The result post's bound; tests shorten the window.
  base::Requisicao::ProgressoMinimo progresso_resultado{PROGRESSO_MINIMO_RESULTADO,
                                                        JANELA_PROGRESSO_RESULTADO};
};

// `tempo_total` is fixed at 45 s in the agent; tests shorten it.
ApiAgente criar_cliente_jobs(std::string base, std::string token,
                             std::chrono::milliseconds tempo_total = TEMPO_TOTAL_API);

// The failure of one request. Its display text is the message alone.
struct ErroApi {
  enum class Classe { definitivo, transitorio };
  Classe classe = Classe::transitorio;
  std::string mensagem;
  // The reply's status; 0 when no reply came or the failure came after it.
  int status = 0;

  bool definitivo() const { return classe == Classe::definitivo; }
  bool operator==(const ErroApi&) const = default;
};

template <class T>
using ResultadoApi = std::expected<T, ErroApi>;

// Statuses the service uses to refuse a request for good.
bool status_definitivo(int status);

// The reply itself when its status is 2xx; otherwise "HTTP {} — {}" with the
// status and the body (decoded by its declared charset, cut to 2000 bytes),
// classed by the status alone.
ResultadoApi<base::Resposta> verificar_status_http(base::Resposta resposta);

// The court key as one URL path segment: every byte but A-Z a-z 0-9 - _ ~
// percent-encoded, so no key can leave the playbooks path. Dots are encoded
// too, since the HTTP client would resolve a ".." segment.
std::string segmento_url(std::string_view texto);

// The outcome of delivering a job result.
struct Recusado {
  std::string mensagem;
  bool operator==(const Recusado&) const = default;
};
struct AguardaConexao {
  std::string mensagem;
  bool operator==(const AguardaConexao&) const = default;
};
struct Entregue {
  bool operator==(const Entregue&) const = default;
};
using EntregaResultado = std::variant<Recusado, AguardaConexao, Entregue>;

// A 2xx reply to the heartbeat or the result post counts at its head: the
// body is never read, so one that breaks off or lags cannot make the
// service's acceptance look like a failure (and the result be sent twice).
base::Tarefa<ResultadoApi<void>> enviar_heartbeat(const ApiAgente& api);
base::Tarefa<ResultadoApi<std::optional<JobRemoto>>> buscar_proximo_job(const ApiAgente& api);
// None when the service answers 304 (only possible when `etag` is given).
base::Tarefa<ResultadoApi<std::optional<Playbook>>> buscar_playbook(
    const ApiAgente& api, std::string tribunal_codigo,
    std::optional<std::string> etag = std::nullopt);
base::Tarefa<EntregaResultado> devolver_resultado(const ApiAgente& api, std::int64_t id,
                                            const ResultadoJob& resultado);

}  // namespace lexoria
