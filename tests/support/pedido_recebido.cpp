/*
 * Lookups over one logged request, where absence comes back as an empty optional, a null pointer,
 * an empty host or a null JSON value, so handlers can test for it without catching exceptions.
 */
#include "tests/support/pedido_recebido.h"

#include "base/texto.h"

namespace lexoria::teste {

std::string PedidoRecebido::host() const {
  std::string h = cabecalho("Host").value_or("");
  // "[::1]:8080" loses its port, "[::1]" keeps its colons.
  if (auto i = h.rfind(':'); i != std::string::npos && h.find(']', i) == std::string::npos) {
    h.erase(i);
  }
  return h;
}

std::optional<std::string> PedidoRecebido::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos)
    if (base::igual_sem_caixa(n, nome)) return v;
  return std::nullopt;
}

std::optional<std::string> PedidoRecebido::parametro(std::string_view nome) const {
  auto it = parametros.find(std::string(nome));
  if (it == parametros.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PedidoRecebido::valor_consulta(const std::string& nome) const {
  // When a key repeats in the query, the multimap may return any one of its values.
  auto it = consulta.find(nome);
  if (it == consulta.end()) return std::nullopt;
  return it->second;
}

const ParteRecebida* PedidoRecebido::parte(std::string_view nome) const {
  // The pointer refers into `partes`, so it lasts only while that vector is unchanged.
  for (const auto& p : partes)
    if (p.nome == nome) return &p;
  return nullptr;
}

nlohmann::json PedidoRecebido::json() const {
  // With exceptions off, bad or empty input gives a discarded value, turned into null below.
  auto valor = nlohmann::json::parse(corpo, nullptr, false);
  return valor.is_discarded() ? nlohmann::json() : valor;
}

}  // namespace lexoria::teste
