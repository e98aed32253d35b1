/*
 * Calls are kept in vectors and counters, and answers come from values the test sets beforehand,
 * so code on the runtime's threads and the test's own thread can share one object. A call that can
 * be scripted to fail is recorded before its result is decided, so a failed request still shows up
 * in the history. Getters of the locked fields return copies, which stay valid while more calls
 * arrive; the window counter and the exit code are atomics outside the lock.
 */
#pragma once
// A shell for tests: a real async runtime, and every other service recorded
// so a test can read what the agent asked for and script what it gets.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "src/app/aplicativo.h"

namespace lexoria::app {

class ItemBandejaFalso final : public ItemBandeja {
 public:
  base::Resultado<void> definir_texto(std::string_view texto) override {
    std::lock_guard trava(mutex_);
    textos_.emplace_back(texto);
    return {};
  }
  std::string texto() const {
    std::lock_guard trava(mutex_);
    // back() on an empty vector is undefined, so a history with no entries reads as an empty
    // string. textos() tells that apart from an empty text that was really set.
    return textos_.empty() ? std::string() : textos_.back();
  }
  std::vector<std::string> textos() const {
    std::lock_guard trava(mutex_);
    return textos_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> textos_;
};

class AplicativoFalso final : public Aplicativo {
 public:
  explicit AplicativoFalso(std::size_t threads = 2) : runtime_(threads) {}

  base::Runtime& runtime() { return runtime_; }
  boost::asio::any_io_executor executor() override { return runtime_.executor(); }

  void notificar(std::string_view titulo, std::string_view texto) override {
    std::lock_guard trava(mutex_);
    notificacoes_.emplace_back(std::string(titulo), std::string(texto));
  }
  base::Resultado<void> abrir_url(std::string_view url) override {
    std::lock_guard trava(mutex_);
    aberturas_.emplace_back(url);
    // The failure is not used up: later openings fail with the same text until falhar_abertura
    // receives nullopt.
    if (falha_abertura_) return base::falha(*falha_abertura_);
    return {};
  }
  base::Resultado<void> abrir_pasta(const std::filesystem::path& pasta) override {
    // Folders share the list and the scripted failure of URLs, in call order. No lock is taken
    // here because abrir_url takes it and std::mutex is not recursive.
    return abrir_url(pasta.string());
  }
  base::Resultado<void> ajustar_inicio_com_sistema(bool ativo) override {
    std::lock_guard trava(mutex_);
    inicio_com_sistema_.push_back(ativo);
    if (falha_inicio_) return base::falha(*falha_inicio_);
    return {};
  }
  std::optional<std::string> carregar_token() override {
    std::lock_guard trava(mutex_);
    return token_;
  }
  void mostrar_janela_principal() override { ++janela_mostrada_; }
  void sair(int codigo) override { codigo_saida_ = codigo; }

  // Scripting.
  void definir_token(std::optional<std::string> token) {
    std::lock_guard trava(mutex_);
    token_ = std::move(token);
  }
  void falhar_abertura(std::optional<std::string> texto) {
    std::lock_guard trava(mutex_);
    falha_abertura_ = std::move(texto);
  }
  void falhar_inicio_com_sistema(std::optional<std::string> texto) {
    std::lock_guard trava(mutex_);
    falha_inicio_ = std::move(texto);
  }

  // What was asked.
  std::vector<std::pair<std::string, std::string>> notificacoes() const {
    std::lock_guard trava(mutex_);
    return notificacoes_;
  }
  std::vector<std::string> aberturas() const {
    std::lock_guard trava(mutex_);
    return aberturas_;
  }
  std::vector<bool> inicio_com_sistema() const {
    std::lock_guard trava(mutex_);
    return inicio_com_sistema_;
  }
  int janela_mostrada() const { return janela_mostrada_; }
  std::optional<int> codigo_saida() const {
    // One read, so the value tested is the value returned. The initial -1 reads as nullopt, while
    // sair(0) gives 0.
    int c = codigo_saida_;
    return c < 0 ? std::nullopt : std::optional<int>(c);
  }

 private:
  base::Runtime runtime_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::optional<std::string> falha_abertura_;
  std::optional<std::string> falha_inicio_;
  std::vector<std::pair<std::string, std::string>> notificacoes_;
  std::vector<std::string> aberturas_;
  std::vector<bool> inicio_com_sistema_;
  std::atomic<int> janela_mostrada_{0};
  std::atomic<int> codigo_saida_{-1};
};

}  // namespace lexoria::app
