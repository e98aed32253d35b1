/*
 * Registers three GET routes on the given service, each a lambda that reads its captured double at
 * request time, so answers follow the current state rather than that at registration.
 */
#include "tools/servico-local/rotas_demo.h"

namespace lexoria::teste {

// The handlers hold shared ownership of `drive` and `pareamento`, but `portal` is captured as a
// raw pointer, so a non-null one must outlive every request served.
void registrar_rotas_demo(ServicoLocal& servico, std::shared_ptr<DriveApiLocal> drive,
                          std::shared_ptr<PareamentoLocal> pareamento,
                          const PortalTribunalLocal* portal) {
  const OpcoesRota publica{.publica = true};
  servico.rota(
      "GET", "/teste/pareamentos",
      [pareamento](const PedidoRecebido&) {
        // Starting from array() makes an empty list serialize as [] instead of null.
        auto lista = nlohmann::json::array();
        for (const auto& p : pareamento->pareados()) {
          lista.push_back(
              {{"nome", p.nome}, {"plataforma", p.plataforma}, {"versao_agent", p.versao_agent}});
        }
        return RespostaLocal::json(lista);
      },
      publica);
  servico.rota(
      "GET", "/teste/portal/pedidos",
      [portal](const PedidoRecebido&) {
        auto lista = nlohmann::json::array();
        if (portal) {
          for (const auto& p : portal->pedidos()) lista.push_back({{"metodo", p.metodo}, {"alvo", p.alvo}});
        }
        return RespostaLocal::json(lista);
      },
      publica);
  servico.rota(
      "GET", "/teste/drive/arquivo",
      [drive](const PedidoRecebido& pedido) {
        auto item = drive->item(pedido.valor_consulta("caminho").value_or(""));
        // The null test comes first because the other two dereference `item`; all three cases
        // share one 404.
        if (!item || item->type != "file" || item->generated_size) {
          return RespostaLocal::json({{"message", "arquivo não encontrado"}}, 404);
        }
        return RespostaLocal::texto(item->content, 200, "application/octet-stream");
      },
      publica);
}

}  // namespace lexoria::teste
