// DevTools messages as text: writing a command, reading a reply or an event.
#include "src/navegador/devtools_mensagens.h"

#include <fmt/format.h>

namespace lexoria {
namespace {

// A string `message` replaces the default text and a string `data` follows in parentheses:
// {"message":"No node","data":"id 7"} gives "No node (id 7)". An error that is not an object keeps
// the default.
std::string texto_erro_protocolo(const Json& erro) {
  std::string texto = "erro do DevTools";
  if (erro.is_object()) {
    if (auto m = erro.find("message"); m != erro.end() && m->is_string()) texto = m->get<std::string>();
    if (auto d = erro.find("data"); d != erro.end() && d->is_string()) {
      texto += fmt::format(" ({})", d->get<std::string>());
    }
  }
  return texto;
}

}  // namespace

// Written out field by field: the same bytes as building the object and
// dumping it, at about half the cost.
std::string texto_comando(std::int64_t id, const std::string& metodo, const Json& parametros,
                          const std::string& sessao) {
  // The replace handler writes invalid UTF-8 as U+FFFD; the default strict one would throw on it.
  const auto texto = [](const Json& valor) { return valor.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Leaves the object open so that the session can still be added; the closing brace comes last.
  std::string m = fmt::format(R"({{"id":{},"method":{},"params":{})", id, texto(Json(metodo)), texto(parametros));
  if (!sessao.empty()) {
    m += R"(,"sessionId":)";
    m += texto(Json(sessao));
  }
  m += '}';
  return m;
}

MensagemDevtools interpretar_mensagem(std::string_view texto) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as the empty variant.
  Json mensagem = Json::parse(texto.begin(), texto.end(), nullptr, false);
  if (!mensagem.is_object()) return {};
  auto id = mensagem.find("id");
  // An integer id marks a reply before any method is looked at, and an error wins over a result.
  if (id != mensagem.end() && id->is_number_integer()) {
    const std::int64_t numero = id->get<std::int64_t>();
    if (auto erro = mensagem.find("error"); erro != mensagem.end()) {
      return RespostaDevtools{numero, base::falha(texto_erro_protocolo(*erro))};
    }
    auto resultado = mensagem.find("result");
    return RespostaDevtools{numero, resultado != mensagem.end() ? std::move(*resultado) : Json::object()};
  }
  auto metodo = mensagem.find("method");
  if (metodo == mensagem.end() || !metodo->is_string()) return {};
  EventoDevtools evento;
  evento.metodo = metodo->get<std::string>();
  if (auto s = mensagem.find("sessionId"); s != mensagem.end() && s->is_string()) {
    evento.sessao = s->get<std::string>();
  }
  if (auto p = mensagem.find("params"); p != mensagem.end()) evento.parametros = std::move(*p);
  return evento;
}

}  // namespace lexoria
