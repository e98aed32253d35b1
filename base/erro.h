#pragma once
// Errors as values. An `Erro` carries the message of the failure, the context
// added by each caller on the way up, and an optional kind for the few places
// where a caller must react (a revoked device, a missing node, an ETag that no
// longer matches, a definitive or transient service failure).
//
// What users, logs and status lines see is the outermost message only; the
// whole chain is there for diagnostics (`cadeia`).

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

enum class TipoErro {
  geral,
  auth_expired,   // the service refused the device token (401)
  not_found,      // the item does not exist (404)
  etag_mismatch,  // the item changed since it was read (412/422)
  definitivo,     // the service refused the request for good
  transitorio,    // worth trying again later
  cancelado,      // the operation was cancelled by its owner
  tempo_esgotado, // a time limit expired
};

class Erro {
 public:
  explicit Erro(std::string mensagem, TipoErro tipo = TipoErro::geral)
      : tipo_(tipo) {
    mensagens_.push_back(std::move(mensagem));
  }

  // The outermost message: what a reply, a log line or a status shows.
  const std::string& mensagem() const { return mensagens_.back(); }
  // The innermost message, as the failing call first reported it.
  const std::string& causa() const { return mensagens_.front(); }
  // Every message, outermost first, joined by ": ".
  std::string cadeia() const;

  TipoErro tipo() const { return tipo_; }
  bool e(TipoErro tipo) const { return tipo_ == tipo; }

  // Wraps this error in a new outer message; the kind is kept.
  Erro com_contexto(std::string mensagem) && {
    mensagens_.push_back(std::move(mensagem));
    return std::move(*this);
  }
  Erro com_contexto(std::string mensagem) const& {
    Erro copia = *this;
    return std::move(copia).com_contexto(std::move(mensagem));
  }

 private:
  std::vector<std::string> mensagens_;  // innermost first
  TipoErro tipo_;
};

template <class T>
using Resultado = std::expected<T, Erro>;

inline std::unexpected<Erro> falha(std::string mensagem,
                                   TipoErro tipo = TipoErro::geral) {
  return std::unexpected<Erro>(Erro(std::move(mensagem), tipo));
}

inline std::unexpected<Erro> falha(Erro erro) {
  return std::unexpected<Erro>(std::move(erro));
}

// Adds context to a failed result and leaves a success untouched:
//   return contexto(abrir(caminho), fmt::format("abrir {}", caminho));
template <class T>
Resultado<T> contexto(Resultado<T> resultado, std::string mensagem) {
  if (!resultado) {
    return std::unexpected<Erro>(
        std::move(resultado.error()).com_contexto(std::move(mensagem)));
  }
  return resultado;
}

}  // namespace base

template <>
struct fmt::formatter<base::Erro> : fmt::formatter<std::string_view> {
  auto format(const base::Erro& erro, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(erro.mensagem(), ctx);
  }
};
