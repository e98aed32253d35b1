/*
 * A pairing code moves through two containers here: making one puts it in the pending set, and
 * redeeming takes it out and adds a computer with a new device token to the paired list. Both
 * routes' handlers share one object, whose mutex covers the set and the list.
 */
#include "tests/support/pareamento_local.h"

#include <fmt/format.h>

#include "base/cripto.h"

namespace lexoria::teste {

namespace {

// A missing or non-string field reads as empty, so only `codigo` is required of the body.
std::string texto_de(const nlohmann::json& corpo, const char* chave) {
  auto it = corpo.find(chave);
  return it != corpo.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<PareamentoLocal> PareamentoLocal::instalar(
    ServicoLocal& servico, std::function<void(const std::string&)> ao_emitir,
    std::string prefixo) {
  std::shared_ptr<PareamentoLocal> p(new PareamentoLocal(std::move(prefixo)));
  // Set before the routes exist, because handlers read it without the lock.
  p->ao_emitir_ = std::move(ao_emitir);
  servico.rota("POST", p->padrao(),
               [p](const PedidoRecebido& pedido) { return p->resgatar(pedido); },
               {.publica = true});
  servico.rota("POST", "/teste/pareamento/codigo",
               [p](const PedidoRecebido&) { return RespostaLocal::json({{"codigo", p->novo_codigo()}}); },
               {.publica = true});
  return p;
}

std::string PareamentoLocal::novo_codigo() {
  std::string codigo;
  {
    std::lock_guard trava(mutex_);
    // Redraws only on a clash with a pending code; a spent one may come up again.
    do {
      const auto bytes = base::bytes_aleatorios(8);
      codigo.clear();
      // The last decimal digit of each byte is kept: 137 gives '7'.
      for (unsigned char b : bytes) codigo.push_back(static_cast<char>('0' + b % 10));
    } while (pendentes_.contains(codigo));
    pendentes_.insert(codigo);
  }
  // Called after the lock is released, so the callback may call back into this object without
  // deadlocking.
  if (ao_emitir_) ao_emitir_(codigo);
  return codigo;
}

std::vector<ComputadorPareado> PareamentoLocal::pareados() const {
  std::lock_guard trava(mutex_);
  return pareados_;
}

RespostaLocal PareamentoLocal::resgatar(const PedidoRecebido& pedido) {
  const auto corpo = pedido.json();
  if (!corpo.is_object() || !corpo.contains("codigo") || !corpo["codigo"].is_string())
    return RespostaLocal::json({{"message", "corpo sem codigo"}}, 400);
  ComputadorPareado novo{texto_de(corpo, "codigo"), texto_de(corpo, "nome"),
                         texto_de(corpo, "plataforma"), texto_de(corpo, "versao_agent"),
                         "dispositivo-" + base::token_hex(16)};
  {
    std::lock_guard trava(mutex_);
    // Erasing is both the check and the spending, so of two simultaneous requests with one code
    // only one succeeds.
    if (pendentes_.erase(novo.codigo) == 0)
      return RespostaLocal::json({{"message", "código inválido ou já usado"}}, 404);
    pareados_.push_back(novo);
  }
  return RespostaLocal::json({{"device_token", novo.device_token}});
}

}  // namespace lexoria::teste
