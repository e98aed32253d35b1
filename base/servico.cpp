/*
 * Builds the service's API addresses from a compile-time origin, which test builds may override
 * through the environment.
 */
#include "base/servico.h"

#include <cstdlib>

#ifndef LEXORIA_ORIGEM_SERVICO
#define LEXORIA_ORIGEM_SERVICO "https://app.lexoria.com.br"
#endif

namespace base {

bool build_de_testes() {
#ifdef LEXORIA_TESTES
  return true;
#else
  return false;
#endif
}

std::string base_api() {
  if (build_de_testes()) {
    // The variable replaces the whole base, path included; unset or empty, it falls through to the
    // built-in one.
    if (const char* valor = std::getenv("LEXORIA_BASE_API"); valor && *valor) {
      std::string base = valor;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    }
  }
  return std::string(LEXORIA_ORIGEM_SERVICO) + "/api/v1/agent";
}

std::string base_api_drive() { return base_api() + "/drive"; }

}  // namespace base
