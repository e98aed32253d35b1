#include "src/jobs/motor.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/servico.h"
#include "src/navegador/chrome.h"

namespace lexoria::jobs {

std::atomic<bool> MOTOR_INICIADO{false};

namespace {

// Test and demo runs point Chrome at the portal stand-in (headless, resolver
// rules, the stand-in's certificate); release builds never read this.
void aplicar_argumentos_chrome_de_teste() {
  if (!base::build_de_testes()) return;
  const char* valor = std::getenv("LEXORIA_CHROME_ARGS");
  if (!valor || !*valor) return;
  auto lista = nlohmann::json::parse(valor, nullptr, false);
  if (!lista.is_array()) {
    base::logger("lexoria::jobs")->info("LEXORIA_CHROME_ARGS ignorado: não é uma lista JSON de textos");
    return;
  }
  GanchosTesteChrome ganchos;
  for (const auto& item : lista) {
    if (!item.is_string()) {
      base::logger("lexoria::jobs")->info("LEXORIA_CHROME_ARGS ignorado: não é uma lista JSON de textos");
      return;
    }
    ganchos.argumentos_extras.push_back(item.get<std::string>());
  }
  definir_ganchos_teste_chrome(std::move(ganchos));
}

base::Tarefa<void> rodar(OpcoesMotor opcoes) {
  std::optional<ErroApi> fim;
  // An exception would otherwise end the detached task without a trace and
  // leave the flag set, so no later start could run a loop again.
  try {
    ApiAgente api = criar_cliente_jobs(opcoes.base_api.value_or(base::base_api()),
                                       std::move(opcoes.token));
    fim = co_await laco_de_trabalho(std::move(api), std::move(opcoes.pasta_perfis),
                                    ambiente_real(std::move(opcoes.ambiente)));
  } catch (const std::exception& e) {
    base::logger("lexoria::jobs")->error("o laço de trabalho parou por uma exceção: {}", e.what());
  } catch (...) {
    base::logger("lexoria::jobs")->error("o laço de trabalho parou por uma exceção desconhecida");
  }
  MOTOR_INICIADO.store(false);
  // Only a refused token unpairs the computer: a 404 during a deploy or a
  // proxy's 403 stops this loop but must not make every computer pair again.
  if (fim && fim->status == 401 && opcoes.ao_revogar) opcoes.ao_revogar();
}

}  // namespace

bool iniciar_laco_trabalho(boost::asio::any_io_executor executor, OpcoesMotor opcoes) {
  if (MOTOR_INICIADO.exchange(true)) return false;
  aplicar_argumentos_chrome_de_teste();
  boost::asio::co_spawn(std::move(executor), rodar(std::move(opcoes)), boost::asio::detached);
  return true;
}

}  // namespace lexoria::jobs
