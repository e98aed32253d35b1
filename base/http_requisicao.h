#pragma once
// An HTTP request as the client takes it: method, URL, query, headers, token,
// a raw, JSON or multipart body, and the limits on its transfer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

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

}  // namespace base
