// The brake switch from a playbook's interdictions.
#include "src/navegador/freio.h"
#include "src/playbook/interdicoes.h"

namespace lexoria {

Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba& aba,
                                                     const Interdicoes& interdicoes) {
  co_return co_await aplicar_freio_de_rede(aba, variantes_nunca_url(interdicoes));
}

}  // namespace lexoria
