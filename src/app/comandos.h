#pragma once
// The front end's nine commands: matching a call by name, taking its
// arguments from the JSON object the page sent, running the body on the
// calling thread or as a task, and answering exactly once.
//
// The bodies are handed in (`CorposComandos`) so the dispatcher is the same
// in the program, in the page harness and in tests; only `estado` is the
// shell's own.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/tarefa.h"
#include "src/app/aplicativo.h"

namespace lexoria::app {

// What a command answers: its JSON value, or the error text the page shows
// unchanged.
using RespostaComando = std::expected<nlohmann::ordered_json, std::string>;

// A body's outcome: its value, or the text the page receives unchanged.
template <class T = void>
using RespostaCorpo = std::expected<T, std::string>;

// The bodies behind the commands. They must stay callable from any thread
// for as long as the dispatcher is in use.
struct CorposComandos {
  std::function<std::string()> nome_do_computador;
  std::function<base::Tarefa<RespostaCorpo<>>(Aplicativo&, std::string codigo)> parear;
  std::function<RespostaCorpo<>(Aplicativo&)> drive_abrir;
  std::function<RespostaCorpo<>(Aplicativo&, std::string caminho, bool fixar)> drive_fixar;
  std::function<nlohmann::ordered_json(Aplicativo&)> drive_estado;
  std::function<base::Tarefa<RespostaCorpo<>>(Aplicativo&)> drive_montar;
  std::function<base::Tarefa<RespostaCorpo<nlohmann::ordered_json>>(Aplicativo&)> drive_pastas;
  std::function<base::Tarefa<RespostaCorpo<>>(Aplicativo&)> drive_desmontar;
  std::function<RespostaCorpo<>(Aplicativo&, bool ativo)> drive_auto_montar;
};

// One call from the page. `responder` is called exactly once when the call
// is handled, possibly on another thread (async commands answer from the
// runtime's workers).
struct Invocacao {
  std::string comando;
  nlohmann::json argumentos;
  std::function<void(RespostaComando)> responder;
};

// Handles `inv` when its name is one of the nine (byte for byte) and
// returns true; otherwise returns false and leaves answering to the caller
// (`erro_comando_desconhecido`). An argument that is missing or of the wrong
// JSON type is answered with `erro_argumento` and the body does not run.
bool despachar_comando(Aplicativo& app, const CorposComandos& corpos, Invocacao inv);

// The shell's own answers for a name it does not know and for a bad argument.
std::string erro_comando_desconhecido(std::string_view comando);
std::string erro_argumento(std::string_view comando, std::string_view argumento,
                           std::string_view esperado, const nlohmann::json* recebido);

// The body of `estado`: whether a device token is stored, and the computer's
// name. The token itself never leaves this function.
nlohmann::ordered_json estado(Aplicativo& app, const CorposComandos& corpos);

}  // namespace lexoria::app
