// Building a request: multipart parts, GET and POST, JSON bodies, headers
// and the bearer token.
#include "base/http_requisicao.h"

#include <utility>

namespace base {

// Leaves `arquivo` unset, and that absence is what makes the part send `valor` as its content.
ParteMultipart ParteMultipart::texto(std::string nome, std::string valor) {
  ParteMultipart p;
  p.nome = std::move(nome);
  p.valor = std::move(valor);
  return p;
}

// Opens and checks nothing: only the path is stored, and `valor` stays empty because the file
// supplies the content.
ParteMultipart ParteMultipart::de_arquivo(std::string nome,
                                          std::filesystem::path arquivo,
                                          std::string nome_arquivo,
                                          std::string tipo_conteudo) {
  ParteMultipart p;
  p.nome = std::move(nome);
  p.arquivo = std::move(arquivo);
  p.nome_arquivo = std::move(nome_arquivo);
  p.tipo_conteudo = std::move(tipo_conteudo);
  return p;
}

Requisicao Requisicao::get(std::string url) {
  Requisicao r;
  r.url = std::move(url);
  return r;
}

Requisicao Requisicao::post(std::string url) {
  Requisicao r;
  r.metodo = "POST";
  r.url = std::move(url);
  return r;
}

Requisicao& Requisicao::com_json(const nlohmann::json& valor) {
  // Indent -1 keeps the text on one line. The `replace` handler puts U+FFFD in place of bad bytes,
  // where the default handler would throw from inside this builder.
  corpo = valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  cabecalhos.emplace_back("Content-Type", "application/json");
  return *this;
}

// Appends without looking for an existing entry, so repeated names all stay, in call order.
Requisicao& Requisicao::com_cabecalho(std::string nome, std::string valor) {
  cabecalhos.emplace_back(std::move(nome), std::move(valor));
  return *this;
}

Requisicao& Requisicao::com_token(std::string valor) {
  token = std::move(valor);
  return *this;
}

}  // namespace base
