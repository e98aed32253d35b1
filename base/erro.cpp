/*
 * Joins the stored messages from last to first, so outer context leads.
 */
#include "base/erro.h"

namespace base {

std::string Erro::cadeia() const {
  std::string texto;
  for (auto it = mensagens_.rbegin(); it != mensagens_.rend(); ++it) {
    if (!texto.empty()) texto += ": ";
    texto += *it;
  }
  return texto;
}

}  // namespace base
