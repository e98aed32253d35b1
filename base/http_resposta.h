#pragma once
// An HTTP reply: its headers, the whole reply, and for a streamed download
// its head, the destination of its body and what came of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/http_status.h"

namespace base {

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

}  // namespace base
