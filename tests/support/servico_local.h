#pragma once
// The stand-in for the Lexoria service: an in-memory HTTP server on 127.0.0.1
// that tests and the demo drive. Routes are registered at any time (also while
// it serves), every request is kept in a journal, and each route can be told
// to fail: a status and body, a delay, or a connection dropped mid-reply.
//
// Route groups live in their own files, each with one function that
// registers its routes, e.g. `void registrar_rotas_drive(ServicoLocal&)`.
//
// Thread-safe: handlers run on the server's worker threads, concurrently.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "tests/support/pedido_recebido.h"

namespace lexoria::teste {

struct RespostaLocal {
  int status = 200;
  std::string corpo;
  std::string tipo = "application/json";
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // Streamed body: `tamanho_gerado` bytes made on demand, so large replies
  // never sit in memory. `gerar` returns at most `maximo` bytes starting at
  // `deslocamento`; an empty result drops the connection.
  std::optional<std::uint64_t> tamanho_gerado;
  std::function<std::string(std::uint64_t deslocamento, std::size_t maximo)>
      gerar;
  // With `gerar`: sent chunked, without Content-Length, until `gerar`
  // returns an empty piece (which then ends the body, not the connection).
  bool em_partes = false;

  static RespostaLocal json(const nlohmann::json& valor, int status = 200);
  static RespostaLocal texto(std::string corpo, int status = 200,
                             std::string tipo = "text/plain; charset=utf-8");
  static RespostaLocal gerada(
      std::uint64_t tamanho,
      std::function<std::string(std::uint64_t, std::size_t)> gerar,
      std::string tipo = "application/octet-stream");
  RespostaLocal& com_cabecalho(std::string nome, std::string valor);
};

using Manipulador = std::function<RespostaLocal(const PedidoRecebido&)>;

struct OpcoesRota {
  // Answers without the bearer check (pairing, the release feed).
  bool publica = false;
  // False: the body and parts are counted, not kept, so large uploads pass
  // through without a copy.
  bool guardar_corpo = true;
  // Called on the worker thread after each piece of body with the bytes
  // received so far.
  std::function<void(std::uint64_t recebidos)> ao_receber;
};

// A scripted fault of one route.
struct FalhaRota {
  std::chrono::milliseconds atraso{0};  // before anything else happens
  std::optional<int> status;            // answer this instead of the handler
  std::string corpo;
  std::string tipo = "application/json";
  // Sends the head of a reply and closes the connection before the body.
  bool derrubar = false;
  // Sends the head of the reply (`status`, else the handler's answer) and
  // holds its body back this long, so a body arrives slower than a limit.
  std::chrono::milliseconds pausa_no_corpo{0};
  // How many requests it hits; then the route behaves again. -1: always.
  int vezes = -1;
};

class ServicoLocal {
 public:
  // Listens on 127.0.0.1 at `porta` (0: an ephemeral port) and serves until
  // destroyed or `parar`.
  static base::Resultado<std::unique_ptr<ServicoLocal>> iniciar(
      std::uint16_t porta = 0);
  ~ServicoLocal();
  ServicoLocal(const ServicoLocal&) = delete;
  ServicoLocal& operator=(const ServicoLocal&) = delete;

  std::uint16_t porta() const { return porta_; }
  // "http://127.0.0.1:PORT".
  std::string endereco() const;
  // endereco() followed by `caminho`.
  std::string url(std::string_view caminho) const;

  // `padrao` is a path whose segments are literal or {name}; a later
  // registration of the same method and pattern replaces the earlier one.
  void rota(std::string metodo, std::string padrao, Manipulador manipulador,
            OpcoesRota opcoes = {});

  // When set, every non-public route demands "Authorization: Bearer {token}"
  // and answers 401 otherwise.
  void exigir_token(std::optional<std::string> token);

  // Faults are keyed by the route's method and pattern as registered.
  void falhar(std::string metodo, std::string padrao, FalhaRota falha);

  // The route reads request bodies at most at this rate, as over a slow
  // link (the client's writes stall once the socket buffers are full).
  // None: as fast as they come.
  void limitar_entrada(std::string metodo, std::string padrao,
                       std::optional<std::uint64_t> bytes_por_segundo);
  void limpar_falhas();

  std::vector<PedidoRecebido> diario() const;
  // Only the entries for this method and decoded path.
  std::vector<PedidoRecebido> diario(std::string_view metodo,
                                     std::string_view caminho) const;
  void limpar_diario();

  // Stops serving; delayed handlers wake up at once. Idempotent.
  void parar();

 private:
  struct Rota;
  struct Servidor;
  friend struct Servidor;
  ServicoLocal();

  // Waits up to `tempo`; false when the service stopped first.
  bool esperar(std::chrono::milliseconds tempo);

  std::uint16_t porta_ = 0;
  std::unique_ptr<Servidor> servidor_;
  std::thread thread_;

  mutable std::mutex mutex_rotas_;
  std::vector<std::shared_ptr<const Rota>> rotas_;

  mutable std::mutex mutex_token_;
  std::optional<std::string> token_;

  mutable std::mutex mutex_falhas_;
  std::map<std::pair<std::string, std::string>, FalhaRota> falhas_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> limites_entrada_;

  mutable std::mutex mutex_diario_;
  std::vector<PedidoRecebido> diario_;

  std::mutex mutex_parada_;
  std::condition_variable parada_;
  std::atomic<bool> parado_{false};
};

}  // namespace lexoria::teste
