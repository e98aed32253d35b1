#pragma once
// Where the Lexoria service lives and how the agent names itself to it.
//
// The service's origin is fixed when the program is built (the CMake setting
// LEXORIA_ORIGEM_SERVICO). Builds made for testing (LEXORIA_TESTES=ON) also
// honour the environment variable LEXORIA_BASE_API, so tests and the demo can
// point the agent at the local stand-in; a release build never reads it.

#include <string>
#include <string_view>

namespace base {

// Product name, version sent to the service, and the reverse-domain
// application identifier (credential service name, data folder name, bus name).
inline constexpr std::string_view NOME_PRODUTO = "Lexoria Helper";
inline constexpr std::string_view VERSAO_AGENTE = "0.3.8";
inline constexpr std::string_view ID_APLICATIVO = "br.com.lexoria.helper";

// The agent API base: the service's origin followed by "/api/v1/agent",
// without a trailing slash.
std::string base_api();

// The Drive API base: base_api() followed by "/drive".
std::string base_api_drive();

// Whether this build honours the testing overrides.
bool build_de_testes();

}  // namespace base
