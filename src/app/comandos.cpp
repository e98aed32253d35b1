/*
 * Maps a command name to its body, checks the JSON arguments and sends the outcome through the
 * invocation's responder. Quick commands run on the calling thread; pairing, mounting, unmounting
 * and folder listing run as coroutines on the application's executor. Both routes turn a standard
 * exception into an error text, so the requester still gets an answer.
 */
#include "src/app/comandos.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace lexoria::app {

namespace {

using Json = nlohmann::json;

// Names types for error messages. Integers, unsigned values and floats all fall to the default
// branch.
std::string_view tipo_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "booleano";
    case Json::value_t::string: return "texto";
    case Json::value_t::array: return "lista";
    case Json::value_t::object: return "objeto";
    case Json::value_t::discarded: return "nada";
    default: return "número";
  }
}

// The result points into `argumentos` and is valid only while that JSON lives. Arguments that are
// not an object are treated as if the key were missing.
const Json* procurar(const Json& argumentos, std::string_view chave) {
  if (!argumentos.is_object()) return nullptr;
  auto it = argumentos.find(chave);
  return it == argumentos.end() ? nullptr : &*it;
}

// Does not convert: {"codigo": 12} for `parear` gives "comando `parear`: o argumento `codigo` deve
// ser texto, veio número".
std::expected<std::string, std::string> texto(const Invocacao& inv, std::string_view chave) {
  const Json* v = procurar(inv.argumentos, chave);
  if (!v || !v->is_string()) return std::unexpected(erro_argumento(inv.comando, chave, "texto", v));
  return v->get<std::string>();
}

std::expected<bool, std::string> booleano(const Invocacao& inv, std::string_view chave) {
  const Json* v = procurar(inv.argumentos, chave);
  if (!v || !v->is_boolean()) return std::unexpected(erro_argumento(inv.comando, chave, "booleano", v));
  return v->get<bool>();
}

// A body without a result answers JSON null on success. The overload below passes JSON through, so
// callers can wrap either kind the same way.
RespostaComando resposta(RespostaCorpo<> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return nlohmann::ordered_json(nullptr);
}

RespostaComando resposta(RespostaCorpo<nlohmann::ordered_json> r) { return r; }

// Runs a body on the calling thread; a body that throws still gets an answer.
template <class F>
void no_chamador(Invocacao& inv, F corpo) {
  RespostaComando r;
  try {
    r = corpo();
  } catch (const std::exception& e) {
    r = std::unexpected(fmt::format("falha inesperada em {}: {}", inv.comando, e.what()));
  }
  // Called outside the try block, so an exception from the responder itself cannot lead to a
  // second answer.
  inv.responder(std::move(r));
}

// Spawns the body as a task; the dispatcher keeps nothing of it. `corpo`
// owns copies of everything it touches.
template <class F>
void como_tarefa(Aplicativo& app, Invocacao inv, F corpo) {
  // The lambda captures nothing and takes its data as parameters, which are moved into the
  // coroutine frame. Captures would die with the temporary lambda while the task was still
  // suspended.
  boost::asio::co_spawn(
      app.executor(),
      [](Invocacao inv, F corpo) -> base::Tarefa<void> {
        RespostaComando r;
        try {
          // The body receives a reference to the frame's own `inv`, which stays valid across its
          // suspensions.
          r = co_await corpo(inv);
        } catch (const std::exception& e) {
          r = std::unexpected(fmt::format("falha inesperada em {}: {}", inv.comando, e.what()));
        }
        inv.responder(std::move(r));
      }(std::move(inv), std::move(corpo)),
      boost::asio::detached);
}

}  // namespace

std::string erro_comando_desconhecido(std::string_view comando) {
  return fmt::format("comando `{}` não encontrado", comando);
}

// A null pointer means the argument is absent; a JSON null that was sent is a present value and is
// reported as "veio null".
std::string erro_argumento(std::string_view comando, std::string_view argumento,
                           std::string_view esperado, const nlohmann::json* recebido) {
  if (!recebido) {
    return fmt::format("comando `{}`: falta o argumento `{}`", comando, argumento);
  }
  return fmt::format("comando `{}`: o argumento `{}` deve ser {}, veio {}", comando, argumento,
                     esperado, tipo_json(*recebido));
}

nlohmann::ordered_json estado(Aplicativo& app, const CorposComandos& corpos) {
  const bool pareado = app.pareado();
  nlohmann::ordered_json r;
  r["pareado"] = pareado;
  r["nome"] = corpos.nome_do_computador();
  return r;
}

// Returns true once a command has been accepted, even if its answer comes later or is an error.
// For an unknown name it returns false without calling the responder.
bool despachar_comando(Aplicativo& app, const CorposComandos& corpos, Invocacao inv) {
  const std::string& c = inv.comando;
  // Tasks outlive this call, so they hold this pointer and copies of their bodies rather than
  // references to locals. The application must outlive the tasks.
  Aplicativo* a = &app;

  if (c == "estado") {
    no_chamador(inv, [&]() -> RespostaComando { return estado(app, corpos); });
  } else if (c == "drive_abrir") {
    no_chamador(inv, [&]() { return resposta(corpos.drive_abrir(app)); });
  } else if (c == "drive_fixar") {
    // Arguments are checked in order, so when both are wrong only `caminho` is reported, and the
    // body runs only if both are valid.
    no_chamador(inv, [&]() -> RespostaComando {
      auto caminho = texto(inv, "caminho");
      if (!caminho) return std::unexpected(caminho.error());
      auto fixar = booleano(inv, "fixar");
      if (!fixar) return std::unexpected(fixar.error());
      return resposta(corpos.drive_fixar(app, std::move(*caminho), *fixar));
    });
  } else if (c == "drive_estado") {
    no_chamador(inv, [&]() -> RespostaComando { return corpos.drive_estado(app); });
  } else if (c == "drive_auto_montar") {
    no_chamador(inv, [&]() -> RespostaComando {
      auto ativo = booleano(inv, "ativo");
      if (!ativo) return std::unexpected(ativo.error());
      return resposta(corpos.drive_auto_montar(app, *ativo));
    });
  } else if (c == "parear") {
    como_tarefa(app, std::move(inv),
                [a, corpo = corpos.parear](const Invocacao& inv) -> base::Tarefa<RespostaComando> {
                  auto codigo = texto(inv, "codigo");
                  if (!codigo) co_return std::unexpected(codigo.error());
                  co_return resposta(co_await corpo(*a, std::move(*codigo)));
                });
  } else if (c == "drive_montar" || c == "drive_desmontar") {
    // Chosen before `inv` is moved, because `c` refers to the name stored inside it.
    auto corpo = c == "drive_montar" ? corpos.drive_montar : corpos.drive_desmontar;
    como_tarefa(app, std::move(inv),
                [a, corpo = std::move(corpo)](const Invocacao&) -> base::Tarefa<RespostaComando> {
                  co_return resposta(co_await corpo(*a));
                });
  } else if (c == "drive_pastas") {
    como_tarefa(app, std::move(inv),
                [a, corpo = corpos.drive_pastas](const Invocacao&) -> base::Tarefa<RespostaComando> {
                  co_return resposta(co_await corpo(*a));
                });
  } else {
    return false;
  }
  return true;
}

}  // namespace lexoria::app
