#pragma once
// The DevTools connection task and the network brake of one Chrome.
//
// The brake covers the whole browser, not only the court tab: requests from a
// cross-site frame, a popup, a form posted to a new tab or a worker would
// otherwise leave unbraked. While it is on, every request of the browser is
// paused and the brake task judges its URL the way `checar_url` judges a
// navigation (normalised, as given and percent-decoded), so another spelling
// of an interdicted address cannot pass. WebSocket handshakes, which Chrome
// never pauses, are refused by per-target network rules, in place before the
// target runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "src/navegador/devtools.h"
#include "src/playbook/interdicoes.h"
#include "src/playbook/playbook.h"

namespace lexoria {

// Pumps the connection until it ends; the error that ends it is dropped.
Tarefa<void> tarefa_conexao_chrome(std::shared_ptr<ConexaoDevtools> conexao);

// What the brake judges by, shared by the brake task and its switch, and the
// target sessions whose WebSockets it governs.
class RegrasFreio {
 public:
  RegrasFreio();

  // Replaces the brake strings (`variantes_nunca_url`); none turns it off.
  void definir(const std::vector<std::string>& variantes);
  bool ligado() const;
  std::vector<std::string> variantes() const;
  // The brake string that refuses `url`, or none. A URL is refused when it
  // holds an interdicted entry in `checar_url`'s normalised form, or when it
  // matches an entry as a request pattern ("*" any run, "?" one character,
  // "\" escaping the next).
  std::optional<std::string> recusa(std::string_view url) const;
  // Counts every change, so a target prepared during one can tell.
  std::uint64_t geracao() const;

  // `tipo`: the target's type as the browser names it ("page", "worker", ...).
  void adicionar_sessao(std::string sessao, std::string alvo, std::string tipo = "page");
  void remover_sessao(std::string_view sessao);
  struct SessaoAlvo {
    std::string sessao;
    std::string alvo;
    std::string tipo = "page";
  };
  std::vector<SessaoAlvo> sessoes() const;

 private:
  struct Conjunto {
    std::vector<std::string> variantes;
    CasadorNuncaUrl casador;
    std::uint64_t geracao = 0;
  };
  std::shared_ptr<const Conjunto> atual() const;

  mutable std::mutex mutex_conjunto_;
  std::shared_ptr<const Conjunto> conjunto_;

  mutable std::mutex mutex_sessoes_;
  std::vector<SessaoAlvo> sessoes_;
};

// The request-pattern language of the DevTools Fetch domain over `texto`.
bool casa_padrao(std::string_view padrao, std::string_view texto);

// The network rules that keep interdicted WebSocket handshakes from leaving
// a target. Chrome cannot hold a handshake for a verdict, so the verdict is
// written into the rules: for each brake string, in every part of the URL
// that can carry it, the entry in any case (the normalised form the
// navigation check compares, which for a URL without escapes is its lower
// case) and the string as a request pattern. A URL with a percent escape
// could spell an entry in a way no pattern can follow, so while the brake is
// on such a WebSocket is taken offline whatever it holds. No strings: none.
Json regras_websocket(const std::vector<std::string>& variantes);

// The launch switch that turns off what the browser fetches on its own
// behalf, out of reach of the request interception: payment method
// manifests, federated sign-in configuration and background fetches. The
// court's browser needs none of them, so they stay off whether the brake is
// on or not. Chrome reads only the last "disable-features" switch.
inline constexpr std::string_view RECURSOS_FORA_DO_FREIO = "disable-features=WebPayments,FedCm,BackgroundFetch";

// The events the brake task consumes; subscribe before the first command that
// can pause a request or open a target.
std::shared_ptr<Assinatura> assinar_freio(const Aba& aba);

// Answers every paused request (refused with "BlockedByClient" when the
// rules refuse its URL, let go otherwise) and prepares every new target that
// the browser holds at start (the bearer hook on pages and frames, the
// WebSocket rules, then lets it run). Ends when the subscription ends.
Tarefa<void> tarefa_freio_de_rede(std::shared_ptr<Aba> aba,
                                  std::shared_ptr<Assinatura> eventos);

// Switches the brake: on with the playbook's nunca_url variants, off when
// there are none. Error: "freio de rede não aplicado ({})".
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba& aba,
                                                     const Interdicoes& interdicoes);

// Same, from the brake strings directly.
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(
    const Aba& aba, const std::vector<std::string>& variantes);

}  // namespace lexoria
