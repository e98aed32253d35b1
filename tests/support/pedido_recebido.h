#pragma once
// One request as a stand-in server received it: the entry of its request
// log and a handler's input. The service stand-in and the HTTPS portals of
// the browser tests log the same type, so one test can use both.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lexoria::teste {

struct ParteRecebida {
  std::string nome;
  std::string nome_arquivo;
  std::string tipo_conteudo;
  std::string bytes;          // empty when the route only counts
  std::uint64_t tamanho = 0;  // bytes received for this part
};

// One request as received: the journal's entry and the handler's input.
struct PedidoRecebido {
  std::string metodo;
  std::string caminho;  // percent-decoded path, without the query
  std::string alvo;     // the request target exactly as sent
  std::multimap<std::string, std::string> consulta;  // decoded
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;  // empty when multipart or when the route only counts
  std::uint64_t tamanho_corpo = 0;
  std::vector<ParteRecebida> partes;  // multipart/form-data, in order
  // Values of the route pattern's {name} segments, percent-decoded.
  std::map<std::string, std::string> parametros;

  // The Host header without its port; empty when absent.
  std::string host() const;
  // Case-insensitive; the first value.
  std::optional<std::string> cabecalho(std::string_view nome) const;
  std::optional<std::string> parametro(std::string_view nome) const;
  std::optional<std::string> valor_consulta(const std::string& nome) const;
  const ParteRecebida* parte(std::string_view nome) const;
  // The body parsed as JSON; null when it is not JSON.
  nlohmann::json json() const;
};

// The entry of a request as cpp-httplib hands it to a handler (a template,
// so this header needs no httplib).
template <class PedidoHttplib>
PedidoRecebido pedido_de_httplib(const PedidoHttplib& req) {
  PedidoRecebido pedido;
  pedido.metodo = req.method;
  pedido.caminho = req.path;
  pedido.alvo = req.target.empty() ? req.path : req.target;
  pedido.consulta = req.params;
  for (const auto& [nome, valor] : req.headers) pedido.cabecalhos.emplace_back(nome, valor);
  pedido.corpo = req.body;
  pedido.tamanho_corpo = req.body.size();
  return pedido;
}

}  // namespace lexoria::teste
