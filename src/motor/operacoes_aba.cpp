/*
 * Adapts a DevTools tab to OperacoesAba. Calls pass straight to the tab, except clicks, which go
 * through clicar_no_ponto so that the interdiction rules are applied. Callers get the adapter from
 * operacoes_da_aba and see just the interface.
 */
#include "src/motor/operacoes_aba.h"

#include "src/motor/clique.h"

namespace lexoria {

namespace {

class OperacoesDevtools final : public OperacoesAba {
 public:
  explicit OperacoesDevtools(std::shared_ptr<Aba> aba) : aba_(std::move(aba)) {}

  Tarefa<base::Resultado<void>> navegar(std::string url) override {
    co_return co_await aba_->navegar(std::move(url));
  }
  Tarefa<base::Resultado<Elemento>> buscar_elemento(std::string seletor) override {
    co_return co_await aba_->buscar_elemento(std::move(seletor));
  }
  // Both arguments are references used across the co_await, so the caller must keep them alive
  // until the task finishes.
  Tarefa<ResultadoPasso> clicar(const Elemento& elemento, const Interdicoes& regras) override {
    co_return co_await clicar_no_ponto(*aba_, elemento, regras);
  }
  Tarefa<base::Resultado<void>> focar(const Elemento& elemento) override {
    co_return co_await aba_->focar(elemento);
  }
  Tarefa<base::Resultado<void>> inserir_texto(std::string texto) override {
    co_return co_await aba_->inserir_texto(std::move(texto));
  }
  Tarefa<base::Resultado<Json>> avaliar(std::string script) override {
    co_return co_await aba_->avaliar(std::move(script));
  }

 private:
  // Shared ownership keeps the tab alive as long as this adapter.
  std::shared_ptr<Aba> aba_;
};

}  // namespace

std::shared_ptr<OperacoesAba> operacoes_da_aba(std::shared_ptr<Aba> aba) {
  return std::make_shared<OperacoesDevtools>(std::move(aba));
}

}  // namespace lexoria
