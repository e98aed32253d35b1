/*
 * Trades a pairing code for a device token over HTTP, then stores the token and starts what
 * depends on it. The short `parear` picks the services and hands over to the long one, which
 * builds the JSON request, awaits the reply and checks transport, status and body in that order.
 * Storing and starting then run as one call on the blocking pool, and the first failure ends the
 * chain with a text for the user.
 */
#include "src/app/pareamento.h"

#include <fmt/format.h>

#include "base/http_cliente.h"
#include "base/http_status.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "base/servico.h"
#include "src/app/motor_inicio.h"
#include "src/app/nome_computador.h"

template <>
struct base::RegistroJson<lexoria::app::PedidoPareamento> {
  using P = lexoria::app::PedidoPareamento;
  static constexpr std::string_view nome = "PedidoPareamento";
  // The tuple's order is the order of the keys in the body sent.
  static constexpr auto campos = std::tuple{
      base::obrigatorio("codigo", &P::codigo),
      base::obrigatorio("nome", &P::nome),
      base::obrigatorio("plataforma", &P::plataforma),
      base::obrigatorio("versao_agent", &P::versao_agent),
  };
};

template <>
struct base::RegistroJson<lexoria::app::RedeemResponse> {
  using R = lexoria::app::RedeemResponse;
  static constexpr std::string_view nome = "RedeemResponse";
  // Required, so a reply without the key fails to parse instead of giving an empty token.
  static constexpr auto campos = std::tuple{
      base::obrigatorio("device_token", &R::device_token),
  };
};

namespace lexoria::app {

namespace {

auto log() { return base::logger("lexoria::app"); }

}  // namespace

std::string frase_falha_de_rede(const base::Erro& erro) {
  switch (erro.tipo()) {
    case base::TipoErro::tempo_esgotado:
      return "o servidor do Lexoria não respondeu a tempo. Tente de novo em alguns instantes.";
    case base::TipoErro::transitorio:
      return "não consegui me conectar ao servidor do Lexoria. Verifique a conexão com a internet e tente de "
             "novo.";
    default:
      return "não consegui me comunicar com o servidor do Lexoria. Verifique a conexão com a internet e tente "
             "de novo.";
  }
}

// `reiniciar_drive` and `base_api` stay empty: `parear` skips the first and replaces the second
// with the default base.
ServicosPareamento servicos_pareamento_padrao() {
  ServicosPareamento s;
  s.armazem = armazem_do_sistema();
  s.iniciar_motor = [](Aplicativo& app, std::string token) { iniciar_motor(app, std::move(token)); };
  s.nome_do_computador = [] { return app::nome_do_computador(); };
  return s;
}

base::Tarefa<base::Resultado<void>> parear(Aplicativo& app, std::string codigo) {
  auto registrados = app.estado<ServicosPareamento>();
  // Named rather than a temporary in the co_await: g++ 12 destroys such
  // temporaries twice.
  ServicosPareamento servicos = registrados ? *registrados : servicos_pareamento_padrao();
  auto resultado = co_await parear(app, std::move(codigo), std::move(servicos));
  co_return resultado;
}

base::Tarefa<base::Resultado<void>> parear(Aplicativo& app, std::string codigo,
                                           ServicosPareamento servicos) {
  const PedidoPareamento pedido{
      std::move(codigo),
      servicos.nome_do_computador ? servicos.nome_do_computador() : nome_do_computador(),
      std::string(PLATAFORMA), std::string(base::VERSAO_AGENTE)};
  auto requisicao = base::Requisicao::post(
      base::juntar_url(servicos.base_api.value_or(base::base_api()), "pair/redeem"));
  requisicao.corpo = base::escrever_json(pedido);
  requisicao.com_cabecalho("Content-Type", "application/json");
  // Bounds the whole exchange; running over it comes back as a failed `resposta`, not as a status.
  requisicao.tempo_total = servicos.limite;

  const base::ClienteHttp cliente;
  auto resposta = co_await cliente.enviar_async(std::move(requisicao));
  if (!resposta) {
    // The user reads a plain sentence; the transport's own description
    // (address, curl's text) is for the log.
    log()->warn("pareamento: falha de rede: {}", resposta.error().mensagem());
    co_return base::falha(fmt::format("falha de rede: {}", frase_falha_de_rede(resposta.error())));
  }
  // Checked before the body is read, so a token inside a refused reply, say a 401, is not used.
  if (!resposta->sucesso())
    co_return base::falha(fmt::format("backend recusou pareamento (HTTP {})", resposta->status));
  auto lido = base::ler_json<RedeemResponse>(resposta->corpo);
  if (!lido) co_return base::falha(fmt::format("resposta inválida: {}", lido.error().mensagem()));

  // Owns what it uses: the pool's call may outlive this frame.
  auto guardar_e_iniciar = [&app, servicos, token = std::move(lido->device_token)]() mutable
      -> base::Resultado<void> {
    // Storing comes first: if it fails, the call returns before the loop or the Drive side is
    // touched. `token` is moved away only afterwards, when the store no longer needs it.
    if (auto salvo = servicos.armazem->salvar(token); !salvo) return salvo;
    if (servicos.iniciar_motor) servicos.iniciar_motor(app, std::move(token));
    if (servicos.reiniciar_drive) servicos.reiniciar_drive(app);
    return {};
  };
  // Awaited, so the caller learns of a storage failure. `app` is captured by reference and must
  // outlive this call.
  auto resultado = co_await base::run_blocking(std::move(guardar_e_iniciar));
  co_return resultado;
}

}  // namespace lexoria::app
