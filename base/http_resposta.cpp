// Header lookup and the JSON reading of a reply.
#include "base/http_resposta.h"

#include <fmt/format.h>

#include "base/texto.h"

namespace base {

void Cabecalhos::adicionar(std::string nome, std::string valor) {
  itens_.emplace_back(std::move(nome), std::move(valor));
}

// The view points into `itens_`: a later `adicionar` or `limpar`, or the end of this object,
// invalidates it.
std::optional<std::string_view> Cabecalhos::obter(std::string_view nome) const {
  for (const auto& [n, v] : itens_)
    if (igual_sem_caixa(n, nome)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Cabecalhos::todos(std::string_view nome) const {
  std::vector<std::string_view> valores;
  for (const auto& [n, v] : itens_)
    if (igual_sem_caixa(n, nome)) valores.emplace_back(v);
  return valores;
}

Resultado<nlohmann::json> Resposta::json() const {
  // With exceptions off, bad input, an empty body included, comes back as a discarded value. The
  // status plays no part in parsing, so an error reply with a JSON body is still read.
  auto valor = nlohmann::json::parse(corpo, nullptr, /*allow_exceptions=*/false);
  if (valor.is_discarded())
    return falha(fmt::format("reply is not JSON ({})", exibir()));
  return valor;
}

}  // namespace base
