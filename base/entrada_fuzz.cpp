// Outside texts reach these readers straight from the network and from
// files: dates from the service and from WebDAV clients, Base64 and
// percent-encoded names, arbitrary bytes as text. None may crash, and each
// must keep its own promises on any input.
// fuzz-sources: base/datas.cpp base/codificacao.cpp base/texto.cpp base/erro.cpp
// fuzz-libs: -lfmt

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <string_view>

#include "base/codificacao.h"
#include "base/datas.h"
#include "base/texto.h"

namespace {

void exigir(bool condicao) {
  if (!condicao) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view entrada(reinterpret_cast<const char*>(dados), tamanho);

  const std::string limpo = base::decodificar_utf8_com_perdas(entrada);
  exigir(base::utf8_valido(limpo));
  exigir(base::utf8_valido(entrada) == (limpo == entrada));
  const std::string cortado = base::cortar_texto(limpo, tamanho / 2);
  exigir(cortado.size() <= tamanho / 2 && base::utf8_valido(cortado));
  exigir(limpo.compare(0, cortado.size(), cortado) == 0);
  for (std::string_view peca : base::dividir_em_espacos(entrada)) exigir(!peca.empty());
  base::aparar(entrada);

  if (auto bytes = base::base64_decodificar(entrada)) {
    // Only canonical text decodes, so encoding gives it back (padded).
    const std::string de_novo = base::base64_codificar(*bytes);
    exigir(de_novo.substr(0, entrada.size()) == entrada);
  }
  exigir(base::percent_decodificar(base::percent_codificar(entrada)) == entrada);
  base::percent_decodificar(entrada);

  if (auto instante = base::ler_rfc3339(entrada)) {
    // An offset or a leap second can carry the instant out of the four-digit
    // years, which no RFC 3339 text can hold; inside them the text must
    // read back to the same instant.
    const auto ano = static_cast<int>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*instante)).year());
    if (ano >= 0 && ano <= 9999) {
      auto lido = base::ler_rfc3339(base::formatar_rfc3339(*instante, 6));
      exigir(lido.has_value() && *lido == *instante);
    }
    base::formatar_data_http(*instante);
  }
  if (auto instante = base::ler_data_http(entrada)) {
    auto lido = base::ler_data_http(base::formatar_data_http(*instante));
    exigir(lido.has_value() && *lido == *instante);
  }
  return 0;
}
