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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/runtime.h"

namespace base {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view frase_status(int status);
// "422 Unprocessable Entity", "599 <unknown status code>".
std::string exibir_status(int status);

// The base without its trailing "/", one "/", and the path without its
// leading "/". Nothing is encoded.
std::string juntar_url(std::string_view base, std::string_view caminho);

// Header list with case-insensitive lookup; keeps the order received.
class Cabecalhos {
 public:
  void adicionar(std::string nome, std::string valor);
  // The first value of the header, if present.
  std::optional<std::string_view> obter(std::string_view nome) const;
  std::vector<std::string_view> todos(std::string_view nome) const;
  const std::vector<std::pair<std::string, std::string>>& lista() const {
    return itens_;
  }
  void limpar() { itens_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> itens_;
};

// One part of a multipart/form-data body. A part with `arquivo` streams that
// file in pieces of at most 4096 bytes; otherwise `valor` is the content.
struct ParteMultipart {
  std::string nome;
  std::string valor;
  std::optional<std::filesystem::path> arquivo;
  std::optional<std::string> nome_arquivo;
  std::optional<std::string> tipo_conteudo;

  static ParteMultipart texto(std::string nome, std::string valor);
  static ParteMultipart de_arquivo(std::string nome,
                                   std::filesystem::path arquivo,
                                   std::string nome_arquivo,
                                   std::string tipo_conteudo);
};

struct Requisicao {
  std::string metodo = "GET";
  std::string url;
  // Appended to the URL in form encoding ("a=1&b=x+y").
  std::vector<std::pair<std::string, std::string>> consulta;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // Sent as "Authorization: Bearer {}" only when present.
  std::optional<std::string> token;
  // Raw body; set the content type through `cabecalhos` or `com_json`.
  std::optional<std::string> corpo;
  // When not empty the body is multipart/form-data built from these parts,
  // in this order, and `corpo` is ignored.
  std::vector<ParteMultipart> partes;
  // Overrides the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> tempo_total;
  // Bounds the request by progress instead of a total: it is abandoned
  // (TipoErro::tempo_esgotado) only when fewer than `bytes_por_segundo` move
  // either way over a whole `janela`. Set, it replaces every total time-out;
  // connecting is bounded by the client's `tempo_conexao`, else by `janela`.
  struct ProgressoMinimo {
    std::uint64_t bytes_por_segundo = 0;
    std::chrono::seconds janela{0};
  };
  std::optional<ProgressoMinimo> progresso_minimo;
  // A 2xx reply ends the call at the end of its head: the body is not read,
  // so one that breaks off or lags cannot turn an accepted request into a
  // failure. `Resposta::corpo` is then empty. Other statuses read as usual.
  bool parar_na_cabeca_2xx = false;
  // Checked while the transfer runs; setting it ends the call with
  // TipoErro::cancelado. Must stay alive until the call returns.
  const std::atomic<bool>* cancelar = nullptr;
  // Reads at most this many bytes of the reply body (`enviar` only); the
  // rest is left unread, the connection dropped and `Resposta::corpo_cortado`
  // set, so a runaway reply cannot fill memory.
  std::optional<std::size_t> limite_corpo;

  static Requisicao get(std::string url);
  static Requisicao post(std::string url);
  // Compact JSON body with Content-Type "application/json"; invalid UTF-8 in
  // strings is replaced, never thrown.
  Requisicao& com_json(const nlohmann::json& valor);
  Requisicao& com_cabecalho(std::string nome, std::string valor);
  Requisicao& com_token(std::string token);
};

struct Resposta {
  int status = 0;
  std::string motivo;  // standard phrase of `status`, from the table
  Cabecalhos cabecalhos;
  std::string corpo;
  // The body went past the request's `limite_corpo`: `corpo` holds only its
  // first bytes.
  bool corpo_cortado = false;

  bool sucesso() const { return status >= 200 && status <= 299; }
  // "200 OK", "599 <unknown status code>".
  std::string exibir() const { return exibir_status(status); }
  Resultado<nlohmann::json> json() const;
};

// Head of a streamed reply: what is known before the body arrives.
struct CabecaResposta {
  int status = 0;
  std::string motivo;
  Cabecalhos cabecalhos;
  std::optional<std::uint64_t> tamanho;  // Content-Length, when announced
};

// Receives the body of a 2xx reply as it arrives. `abrir` is called once,
// before the first piece (also for an empty body); `fechar` after the last.
// An error from any of them ends the transfer with that error.
class DestinoCorpo {
 public:
  virtual ~DestinoCorpo() = default;
  virtual Resultado<void> abrir(const CabecaResposta& cabeca) = 0;
  virtual Resultado<void> escrever(std::span<const char> pedaco) = 0;
  virtual Resultado<void> fechar() = 0;
};

struct OpcoesDownload {
  // Called after each piece is handed to the destination with the bytes
  // received so far and the announced length.
  std::function<void(std::uint64_t recebidos,
                     std::optional<std::uint64_t> tamanho)>
      ao_receber;
  // A body longer than this fails the transfer.
  std::optional<std::uint64_t> limite_bytes;
};

struct ResultadoDownload {
  CabecaResposta cabeca;
  // Bytes handed to the destination; 0 when the status was not 2xx, in which
  // case the body was not read and the destination was never opened.
  std::uint64_t bytes = 0;

  bool sucesso() const { return cabeca.status >= 200 && cabeca.status <= 299; }
};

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
