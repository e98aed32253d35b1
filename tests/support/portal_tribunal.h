#pragma once
// A court portal stand-in for the court-job road: an HTTPS site on
// 127.0.0.1 with a fresh self-signed certificate, reached by Chromium under a
// court-like host name through resolver rules.
//
// Pages: a login page, a session check page, a process page with its cover
// data, a movements table and two PDF documents, and the things a real
// portal holds that a query must never touch: a "Peticionar" link, a delete
// button and a form that posts. Every request lands in the log before it is
// answered, so a test can show that nothing interdicted reached the portal.
//
// The lawyer's login is a cookie set by the login page's "Entrar" link; while
// `login_automatico` is on (the default) every visitor counts as logged in.
//
// Thread-safe: requests are served on the server's own threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/erro.h"
#include "tests/support/pedido_recebido.h"

namespace httplib {
class Server;
}

namespace lexoria::teste {

// What the process page shows.
struct ProcessoPortal {
  std::string numero = "0001234-56.2024.8.26.0100";
  std::string classe = "Procedimento Comum Cível";
  std::string assunto = "Indenização por Dano Moral";
  std::string vara = "1ª Vara Cível";
  std::string comarca = "São Paulo";
  // date (dd/mm/yyyy), text, id
  std::vector<std::vector<std::string>> movimentacoes = {
      {"31/12/2024", "Conclusos para decisão", "mov-2"},
      {"02/01/2024", "Distribuído por sorteio", "mov-1"},
  };
  // The two documents' sizes in bytes.
  std::size_t tamanho_pdf_1 = 5000;
  std::size_t tamanho_pdf_2 = 7001;
};

class PortalTribunalLocal {
 public:
  static constexpr std::string_view kHost = "consulta.tjlx.jus.br";

  // Listens on 127.0.0.1 at `porta` (0: an ephemeral port).
  static base::Resultado<std::unique_ptr<PortalTribunalLocal>> iniciar(
      ProcessoPortal processo = {}, std::uint16_t porta = 0);
  ~PortalTribunalLocal();
  PortalTribunalLocal(const PortalTribunalLocal&) = delete;
  PortalTribunalLocal& operator=(const PortalTribunalLocal&) = delete;

  std::uint16_t porta() const { return porta_; }
  // "https://consulta.tjlx.jus.br:PORT": the job payload's base_url.
  std::string origem() const;
  // The Chromium switches that reach this portal and trust its certificate
  // (only its certificate): resolver rules and the key's SPKI pin.
  std::vector<std::string> argumentos_chrome() const;
  // Base64 SHA-256 of the certificate's public key.
  const std::string& spki() const { return spki_; }

  // The bytes of document 1 or 2.
  std::string pdf(int numero) const;
  const ProcessoPortal& processo() const { return processo_; }

  void login_automatico(bool ligado) { login_automatico_ = ligado; }

  std::vector<PedidoRecebido> pedidos() const;
  // Whether any logged request target contains `trecho`.
  bool recebeu(std::string_view trecho) const;
  void limpar_pedidos();

  void parar();

 private:
  PortalTribunalLocal() = default;
  void registrar_rotas();

  ProcessoPortal processo_;
  std::string spki_;
  std::unique_ptr<httplib::Server> servidor_;
  std::thread thread_;
  std::uint16_t porta_ = 0;
  std::atomic<bool> login_automatico_{true};

  mutable std::mutex mutex_pedidos_;
  std::vector<PedidoRecebido> pedidos_;  // guarded by mutex_pedidos_
};

}  // namespace lexoria::teste
