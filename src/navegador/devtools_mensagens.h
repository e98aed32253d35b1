#pragma once
// DevTools messages as text: the command this client writes, and what a
// message from the browser holds (the reply to a command, or an event).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/erro.h"
#include "src/navegador/devtools.h"

namespace lexoria {

// The text of command `id`: the bytes the object {id, method, params,
// sessionId} dumps to, without sessionId when `sessao` is empty.
std::string texto_comando(std::int64_t id, const std::string& metodo, const Json& parametros,
                          const std::string& sessao);

// The reply to command `id`: its `result`, or the text of the protocol
// error it carries.
struct RespostaDevtools {
  std::int64_t id;
  base::Resultado<Json> resultado;
};

// One message from the browser: a reply, an event, or nothing this client
// reads (not a JSON object, or neither form).
using MensagemDevtools = std::variant<std::monostate, RespostaDevtools, EventoDevtools>;

MensagemDevtools interpretar_mensagem(std::string_view texto);

}  // namespace lexoria
