#pragma once
// Pairing: the 8-digit code from the service's web panel is traded at POST
// {base}/pair/redeem for the device token, which is stored; then the work
// loop starts and the Drive side restarts on the new token.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/erro.h"
#include "base/tarefa.h"
#include "src/app/aplicativo.h"
#include "src/app/token.h"

namespace lexoria::app {

// The request body, keys in this order.
struct PedidoPareamento {
  std::string codigo;
  std::string nome;
  std::string plataforma;
  std::string versao_agent;
};

// The reply: one required key; other keys are ignored, the array form
// ["token"] is accepted.
struct RedeemResponse {
  std::string device_token;
};

// The platform word the service is told.
#ifdef _WIN32
inline constexpr std::string_view PLATAFORMA = "windows";
#else
inline constexpr std::string_view PLATAFORMA = "linux";
#endif

// What pairing uses beyond the network. The program registers one as
// managed state (`app.gerenciar(...)`) with the Drive's restart filled in;
// without one, `servicos_pareamento_padrao()` serves.
struct ServicosPareamento {
  std::shared_ptr<const ArmazemToken> armazem;
  // After the token is stored: start the work loop with it...
  std::function<void(Aplicativo&, std::string token)> iniciar_motor;
  // ...and restart the Drive side on it. Empty: no Drive side to restart.
  std::function<void(Aplicativo&)> reiniciar_drive;
  // The agent API base; base::base_api() when empty.
  std::optional<std::string> base_api;
  // The whole redeem call, connection included.
  std::chrono::milliseconds limite{std::chrono::seconds(30)};
  std::function<std::string()> nome_do_computador;
};

// The system's token store, `iniciar_motor` and the computer's name; no
// Drive restart.
ServicosPareamento servicos_pareamento_padrao();

// The command `parear`: success, or the text the front end shows:
//   "falha de rede: {}"                      no answer (refused, TLS, time limit),
//                                            with `frase_falha_de_rede`
//   "backend recusou pareamento (HTTP {})"   a status outside 200..299
//   "resposta inválida: {}"                  a reply that is not a RedeemResponse
//   "falha ao salvar token: {}; arquivo: {}" the token could not be stored
// On every failure nothing is stored or started. Runs as a task; the
// blocking parts go to the blocking pool. Uses the ServicosPareamento
// registered on `app`, else the defaults.
base::Tarefa<base::Resultado<void>> parear(Aplicativo& app, std::string codigo);

// A transport failure as a sentence for the user, by its kind (time limit,
// no connection, anything else such as a certificate refused).
std::string frase_falha_de_rede(const base::Erro& erro);
base::Tarefa<base::Resultado<void>> parear(Aplicativo& app, std::string codigo,
                                           ServicosPareamento servicos);

}  // namespace lexoria::app
