#pragma once
// Pairing on the stand-in service: POST {prefix}/pair/redeem trades a
// pairing code for a fresh device token. Codes are 8 digits, made on
// request (`novo_codigo`, or POST /teste/pareamento/codigo, which answers
// {"codigo": "..."}), and each redeems once; an unknown or spent code gets
// 404, a body without a string `codigo` gets 400.
//
// Thread-safe: the handler runs on the service's worker threads.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/servico_local.h"

namespace lexoria::teste {

// One computer paired through the route.
struct ComputadorPareado {
  std::string codigo;
  std::string nome;
  std::string plataforma;
  std::string versao_agent;
  std::string device_token;
};

class PareamentoLocal {
 public:
  static constexpr std::string_view kPrefixo = "/api/v1/agent";

  // Registers the route on `servico`; the route holds the object alive.
  // `ao_emitir` hears every code made (the program prints it).
  static std::shared_ptr<PareamentoLocal> instalar(
      ServicoLocal& servico, std::function<void(const std::string&)> ao_emitir = {},
      std::string prefixo = std::string(kPrefixo));

  // The route's pattern, for the service's scripted faults.
  std::string padrao() const { return prefixo_ + "/pair/redeem"; }

  // A fresh code, valid until redeemed.
  std::string novo_codigo();
  std::vector<ComputadorPareado> pareados() const;

 private:
  explicit PareamentoLocal(std::string prefixo) : prefixo_(std::move(prefixo)) {}
  RespostaLocal resgatar(const PedidoRecebido& pedido);

  const std::string prefixo_;
  std::function<void(const std::string&)> ao_emitir_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::set<std::string> pendentes_;
  std::vector<ComputadorPareado> pareados_;
};

}  // namespace lexoria::teste
