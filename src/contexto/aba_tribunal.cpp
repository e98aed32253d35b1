#include "src/contexto/aba_tribunal.h"

#include <fmt/format.h>

namespace lexoria {

Tarefa<base::Resultado<void>> garantir_aba_tribunal(SessaoChrome& sessao) {
  if (!sessao.navegador || !sessao.aba) co_return base::Resultado<void>{};
  auto conexao = sessao.navegador->conexao();
  Json pedido = {{"targetId", sessao.aba->id_alvo()}};
  auto info = co_await conexao->comando("Target.getTargetInfo", std::move(pedido));
  if (info) co_return base::Resultado<void>{};
  // No answer at all says nothing about the tab.
  if (!conexao->viva()) co_return std::unexpected(std::move(info.error()));

  auto nova = co_await sessao.navegador->nova_aba("about:blank");
  if (!nova) {
    co_return base::falha(std::move(nova.error()).com_contexto("não consegui reabrir a aba do tribunal"));
  }
  // The brake task of this browser judges by the rules of the first court
  // tab; a tab with rules of its own would be switched where nobody looks.
  auto aba = std::make_shared<Aba>((*nova)->conexao(), (*nova)->id_alvo(), (*nova)->id_sessao(),
                                   sessao.aba->regras_freio());
  auto script = co_await aba->adicionar_script_novo_documento(SCRIPT_GANCHO_BEARER);
  if (!script) {
    co_return base::falha(std::move(script.error()).com_contexto("não consegui preparar a aba do tribunal"));
  }
  sessao.aba = std::move(aba);
  co_return base::Resultado<void>{};
}

}  // namespace lexoria
