// fuzz-sources: base/json_texto.cpp base/json_erro.cpp base/texto.cpp
// fuzz-libs: -lfmt
//
// The strict reader against nlohmann's parser: whatever one accepts the other
// must accept too (below the nesting limit), with the same value, and the
// reader must never crash or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_texto.h"

namespace {

int profundidade(std::string_view s) {
  int atual = 0, maxima = 0;
  bool em_texto = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (em_texto) {
      if (c == '\\') ++i;
      else if (c == '"') em_texto = false;
    } else if (c == '"') {
      em_texto = true;
    } else if (c == '[' || c == '{') {
      maxima = std::max(maxima, ++atual);
    } else if (c == ']' || c == '}') {
      --atual;
    }
  }
  return maxima;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  base::json::LeitorTexto leitor(texto);
  auto nosso = leitor.ler_qualquer();
  const bool aceito = nosso && leitor.fim();
  if (!aceito) {
    const auto& erro = nosso ? leitor.fim().error() : nosso.error();
    if (erro.indice && *erro.indice > texto.size()) std::abort();
  }

  nlohmann::json deles;
  bool aceito_deles = true;
  try {
    deles = nlohmann::json::parse(texto);
  } catch (const nlohmann::json::exception&) {
    aceito_deles = false;
  }
  // nlohmann's parser stops at a NUL byte; past the nesting limit only we refuse.
  if (texto.find('\0') != std::string_view::npos || profundidade(texto) >= 127) return 0;
  if (aceito != aceito_deles) std::abort();
  if (aceito && *nosso != deles) {
    // Duplicate keys: both keep the later value, so the values agree too.
    std::abort();
  }
  return 0;
}
