/*
 * Drives `despachar_comando` with scripted bodies and checks which body ran, with what arguments,
 * and what the page would receive. The fixture sends one `Invocacao` at a time and turns its
 * `responder` into a future, so synchronous and task-based commands are tested the same way. The
 * bodies write to a journal in `Corpos`, which the tests compare with the expected calls. Setting
 * `falha` before a call makes the bodies that can fail do so.
 */
#include "src/app/comandos.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/aplicativo_falso.h"
#include "base/canal_unico.h"

namespace lexoria::app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Bodies that record what they were called with, and answer what the test
// scripted.
struct Corpos {
  // Guards `chamadas`: the coroutine bodies may write from a runtime worker while the test thread
  // reads.
  std::mutex mutex;
  std::vector<std::string> chamadas;
  std::optional<std::string> falha;  // every body fails with this text when set

  void anotar(std::string s) {
    std::lock_guard t(mutex);
    chamadas.push_back(std::move(s));
  }
  // Shared outcome of the bodies that return no value. `drive_estado` and `nome_do_computador` do
  // not consult `falha`, since their signatures have no room for an error.
  RespostaCorpo<> saida() {
    if (falha) return std::unexpected(*falha);
    return {};
  }

  // Builds the table the dispatcher is given. The lambdas capture `this`, so this object must stay
  // at its address and outlive both the table and any task started from it.
  CorposComandos fazer() {
    CorposComandos c;
    c.nome_do_computador = [] { return std::string("ESCRITORIO-01"); };
    // A coroutine lambda reaches its captures through the closure, which lives inside the
    // `std::function`. The table must therefore stay alive until the task ends; `codigo` is a
    // by-value parameter and is kept in the coroutine's own frame.
    c.parear = [this](Aplicativo&, std::string codigo) -> base::Tarefa<RespostaCorpo<>> {
      anotar("parear " + codigo);
      co_return saida();
    };
    c.drive_abrir = [this](Aplicativo&) {
      anotar("drive_abrir");
      return saida();
    };
    c.drive_fixar = [this](Aplicativo&, std::string caminho, bool fixar) {
      anotar("drive_fixar " + caminho + (fixar ? " true" : " false"));
      return saida();
    };
    c.drive_estado = [this](Aplicativo&) {
      anotar("drive_estado");
      nlohmann::ordered_json j;
      j["pareado"] = true;
      j["montado"] = false;
      return j;
    };
    c.drive_montar = [this](Aplicativo&) -> base::Tarefa<RespostaCorpo<>> {
      anotar("drive_montar");
      co_return saida();
    };
    c.drive_pastas = [this](Aplicativo&) -> base::Tarefa<RespostaCorpo<nlohmann::ordered_json>> {
      anotar("drive_pastas");
      // Cannot go through `saida()`, because this body's success carries a JSON value.
      if (falha) co_return std::unexpected(*falha);
      co_return nlohmann::ordered_json::array({{{"nome", "Clientes"}, {"caminho", "Clientes"}, {"fixada", true}}});
    };
    c.drive_desmontar = [this](Aplicativo&) -> base::Tarefa<RespostaCorpo<>> {
      anotar("drive_desmontar");
      co_return saida();
    };
    c.drive_auto_montar = [this](Aplicativo&, bool ativo) {
      anotar(std::string("drive_auto_montar ") + (ativo ? "true" : "false"));
      return saida();
    };
    return c;
  }
};

// Result of one dispatch. A default `resposta` already counts as a success holding JSON null, so
// it means something only when `tratado` is true.
struct Chamada {
  bool tratado = false;
  RespostaComando resposta;
};

class Despacho : public ::testing::Test {
 protected:
  // Dispatches one command and waits up to five seconds for its answer. A name the dispatcher
  // refuses comes back at once with `tratado` false, because nobody will answer that call.
  Chamada chamar(const std::string& comando, Json argumentos = Json::object()) {
    // `std::function` needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. It also enforces the single answer: a second `set_value` on the same promise
    // throws.
    auto promessa = std::make_shared<std::promise<RespostaComando>>();
    auto futuro = promessa->get_future();
    Chamada c;
    c.tratado = despachar_comando(app, corpos_comandos,
                                  Invocacao{comando, std::move(argumentos),
                                            [promessa](RespostaComando r) { promessa->set_value(std::move(r)); }});
    if (c.tratado) {
      EXPECT_EQ(futuro.wait_for(5s), std::future_status::ready) << comando;
      c.resposta = futuro.get();
    }
    return c;
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> chamadas() {
    std::lock_guard t(corpos.mutex);
    return corpos.chamadas;
  }

  AplicativoFalso app;
  // Must be declared before `corpos_comandos`, whose initialiser calls `fazer()` on it and whose
  // lambdas keep pointing to it.
  Corpos corpos;
  CorposComandos corpos_comandos = corpos.fazer();
};

// One row per accepted call shape. Bodies without a value must answer JSON null, argument order
// and unknown extra keys make no difference, and a command without arguments also accepts null in
// place of an object.
TEST_F(Despacho, CadaNomeChamaSeuCorpoComOsArgumentosEResponde) {
  struct Caso {
    std::string comando;
    Json argumentos;
    std::string chamada;
    nlohmann::ordered_json resposta;
  };
  const std::vector<Caso> casos = {
      {"parear", {{"codigo", "12345678"}}, "parear 12345678", nullptr},
      {"drive_abrir", Json::object(), "drive_abrir", nullptr},
      {"drive_fixar", {{"caminho", "Clientes/Ana"}, {"fixar", true}}, "drive_fixar Clientes/Ana true", nullptr},
      {"drive_fixar", {{"fixar", false}, {"caminho", "X"}, {"extra", 1}}, "drive_fixar X false", nullptr},
      {"drive_estado", Json::object(), "drive_estado", {{"pareado", true}, {"montado", false}}},
      {"drive_montar", Json::object(), "drive_montar", nullptr},
      {"drive_pastas", Json::object(), "drive_pastas",
       nlohmann::ordered_json::array({{{"nome", "Clientes"}, {"caminho", "Clientes"}, {"fixada", true}}})},
      {"drive_desmontar", nullptr, "drive_desmontar", nullptr},
      {"drive_auto_montar", {{"ativo", false}}, "drive_auto_montar false", nullptr},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.comando);
    // Starts each row with an empty journal, so the comparison below also catches a body that ran
    // twice or a second body that ran.
    corpos.chamadas.clear();
    auto c = chamar(caso.comando, caso.argumentos);
    ASSERT_TRUE(c.tratado);
    ASSERT_TRUE(c.resposta.has_value()) << c.resposta.error();
    // Comparing the serialised text also checks the order of the keys, which `ordered_json` keeps
    // as inserted.
    EXPECT_EQ(c.resposta->dump(), caso.resposta.dump());
    EXPECT_EQ(chamadas(), std::vector<std::string>{caso.chamada});
  }
}

// The rows mix direct bodies (`drive_abrir`, `drive_auto_montar`) with task bodies (`parear`,
// `drive_pastas`), and among the latter one without and one with a value, so each route must pass
// the error text on unchanged.
TEST_F(Despacho, ErroDoCorpoChegaComoOTextoDele) {
  corpos.falha = "Monte o Drive antes de abrir a pasta.";
  for (auto [comando, argumentos] : std::vector<std::pair<std::string, Json>>{
           {"drive_abrir", Json::object()},
           {"parear", {{"codigo", "12345678"}}},
           {"drive_pastas", Json::object()},
           {"drive_auto_montar", {{"ativo", true}}}}) {
    auto c = chamar(comando, argumentos);
    ASSERT_TRUE(c.tratado);
    ASSERT_FALSE(c.resposta.has_value()) << comando;
    EXPECT_EQ(c.resposta.error(), "Monte o Drive antes de abrir a pasta.");
  }
}

// A missing key and a key holding null are different errors: the first says `falta`, the second
// `deve ser texto, veio null`. Arguments that are not an object, such as null or an array, count
// as having no keys. With `{"fixar": 1}` both arguments of `drive_fixar` are bad, but only
// `caminho` is reported because it is checked first.
TEST_F(Despacho, ArgumentoAusenteOuDeOutroTipoNomeiaOPrimeiroENaoChamaOCorpo) {
  struct Caso {
    std::string comando;
    Json argumentos;
    std::string erro;
  };
  const std::vector<Caso> casos = {
      {"parear", Json::object(), "comando `parear`: falta o argumento `codigo`"},
      {"parear", {{"codigo", 12345678}}, "comando `parear`: o argumento `codigo` deve ser texto, veio número"},
      {"parear", nullptr, "comando `parear`: falta o argumento `codigo`"},
      {"drive_fixar", {{"caminho", "A"}, {"fixar", "true"}},
       "comando `drive_fixar`: o argumento `fixar` deve ser booleano, veio texto"},
      // Both wrong: the first in the command's order is named.
      {"drive_fixar", {{"fixar", 1}}, "comando `drive_fixar`: falta o argumento `caminho`"},
      {"drive_fixar", {{"caminho", nullptr}, {"fixar", true}},
       "comando `drive_fixar`: o argumento `caminho` deve ser texto, veio null"},
      {"drive_auto_montar", {{"ativo", 1}}, "comando `drive_auto_montar`: o argumento `ativo` deve ser booleano, veio número"},
      {"drive_auto_montar", Json::array({true}), "comando `drive_auto_montar`: falta o argumento `ativo`"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.argumentos.dump());
    auto c = chamar(caso.comando, caso.argumentos);
    ASSERT_TRUE(c.tratado);
    ASSERT_FALSE(c.resposta.has_value());
    EXPECT_EQ(c.resposta.error(), caso.erro);
  }
  // The journal is not cleared between rows, so this single check covers them all.
  EXPECT_TRUE(chamadas().empty());
}

TEST_F(Despacho, NomeDesconhecidoNaoETratadoENadaRoda) {
  // Near misses in letter case, surrounding spaces and prefix. `sair` is a tray item and a page
  // message, but not a command here.
  for (std::string nome : {"Estado", "ESTADO", "drive_Estado", "estado ", " estado", "", "drive", "sair", "pareaR"}) {
    EXPECT_FALSE(chamar(nome).tratado) << nome;
  }
  EXPECT_TRUE(chamadas().empty());
  EXPECT_EQ(erro_comando_desconhecido("Estado"), "comando `Estado` não encontrado");
}

TEST_F(Despacho, EstadoDizSeHaTokenSemRevelaLoEONomeVemDepois) {
  auto c = chamar("estado");
  ASSERT_TRUE(c.resposta.has_value());
  // An exact match of the whole text fixes the key order and leaves no room for a further field,
  // such as the token.
  EXPECT_EQ(c.resposta->dump(), R"({"pareado":false,"nome":"ESCRITORIO-01"})");

  app.definir_token("tok-secreto");
  // `estado` takes no arguments, so an unexpected one must not turn into an error.
  c = chamar("estado", {{"ignorado", 1}});
  ASSERT_TRUE(c.resposta.has_value());
  EXPECT_EQ(c.resposta->dump(), R"({"pareado":true,"nome":"ESCRITORIO-01"})");
}

TEST_F(Despacho, ComandosAssincronosRespondemDeUmaTarefaSemPrenderOChamador) {
  // parear blocks until the test lets it go: the dispatcher must return first.
  auto [envio, recepcao] = base::canal_unico<std::monostate>();
  // Lets the copyable `std::function` own the receiving end, and keeps that end alive while the
  // coroutine is suspended on it.
  auto liberar = std::make_shared<base::RecepcaoUnica<std::monostate>>(std::move(recepcao));
  corpos_comandos.parear = [liberar](Aplicativo&, std::string) -> base::Tarefa<RespostaCorpo<>> {
    (void)co_await liberar->receber();
    co_return RespostaCorpo<>{};
  };
  auto promessa = std::make_shared<std::promise<RespostaComando>>();
  auto futuro = promessa->get_future();
  // Calls the dispatcher directly because `chamar` would wait for the answer, which cannot come
  // before `enviar` below. Were the body run to its end on this thread, this line would never
  // return.
  ASSERT_TRUE(despachar_comando(app, corpos_comandos,
                                Invocacao{"parear", {{"codigo", "00000000"}},
                                          [promessa](RespostaComando r) { promessa->set_value(std::move(r)); }}));
  // A timeout is the expected result: the call was accepted, yet nothing may be answered while the
  // body is still suspended.
  EXPECT_EQ(futuro.wait_for(100ms), std::future_status::timeout);
  envio.enviar({});
  ASSERT_EQ(futuro.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(futuro.get().has_value());
}

}  // namespace
}  // namespace lexoria::app
