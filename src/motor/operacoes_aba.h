#pragma once
// The operations a step needs of the court tab. The executor and the probes
// talk to this interface rather than to the DevTools tab directly, so that
// their logic can be exercised against a scripted fake as well as against a
// real browser.

#include <memory>
#include <string>

#include "base/erro.h"
#include "src/motor/falha_passo.h"
#include "src/navegador/devtools.h"
#include "src/playbook/playbook.h"

namespace lexoria {

class OperacoesAba {
 public:
  virtual ~OperacoesAba() = default;

  // Navigates and waits until the browser reports the navigation done.
  virtual Tarefa<base::Resultado<void>> navegar(std::string url) = 0;
  // The first element matching `seletor` in document order; an error when
  // none matches.
  virtual Tarefa<base::Resultado<Elemento>> buscar_elemento(std::string seletor) = 0;
  // One left-button click at the element's clickable point, refused
  // (`Interdicao`) where what the press would activate there fails the
  // click rules.
  virtual Tarefa<ResultadoPasso> clicar(const Elemento& elemento, const Interdicoes& regras) = 0;
  virtual Tarefa<base::Resultado<void>> focar(const Elemento& elemento) = 0;
  // Inserts `texto` at the focus as one input.
  virtual Tarefa<base::Resultado<void>> inserir_texto(std::string texto) = 0;
  // Runs a page script and returns its (awaited) value as JSON; an exception
  // in the page is an error.
  virtual Tarefa<base::Resultado<Json>> avaliar(std::string script) = 0;
};

// The court tab of a running Chrome. Holds the tab, which may outlive a call
// (an abandoned selector query finishes in the background).
std::shared_ptr<OperacoesAba> operacoes_da_aba(std::shared_ptr<Aba> aba);

}  // namespace lexoria
