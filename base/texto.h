#pragma once
// Text helpers over UTF-8 byte strings: validation, lossy decoding, the
// Unicode White_Space set, splitting and trimming on it, a byte-limited cut
// that never splits a character, and the digit filter used for process
// numbers.
//
// Every function accepts arbitrary bytes. Invalid sequences are never
// whitespace and never digits; a cut treats each maximal invalid subpart as
// one unit, so a cut of invalid input never splits a valid character either.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kSubstituto = U'\uFFFD';

// One step of decoding at the start of `bytes`.
struct PontoUtf8 {
  char32_t ponto = kSubstituto;  // the code point, or U+FFFD when invalid
  std::size_t tamanho = 0;       // bytes consumed: the sequence, or the maximal invalid subpart
  bool valido = false;
};

// Decodes the first character of `bytes` (which must not be empty). An
// invalid start consumes the maximal subpart of an ill-formed sequence
// (at least one byte), as the Unicode standard and WHATWG recommend for
// replacement.
PontoUtf8 decodificar_ponto(std::string_view bytes);

// Appends the UTF-8 form of `ponto`; surrogates and values past U+10FFFF
// are written as U+FFFD.
void codificar_ponto(char32_t ponto, std::string& destino);
std::string codificar_ponto(char32_t ponto);

bool utf8_valido(std::string_view bytes);

// Decodes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
// Valid input comes back unchanged.
std::string decodificar_utf8_com_perdas(std::string_view bytes);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// U+200B (zero-width space) is not in it.
bool e_espaco_unicode(char32_t ponto);

// The pieces between runs of White_Space, empty pieces dropped. The views
// point into `texto`.
std::vector<std::string_view> dividir_em_espacos(std::string_view texto);

// `texto` without leading and trailing White_Space.
std::string_view aparar(std::string_view texto);
std::string_view aparar_inicio(std::string_view texto);
std::string_view aparar_fim(std::string_view texto);

// The whole text when it is at most `limite_bytes` long, else its longest
// prefix of at most `limite_bytes` bytes that ends on a character boundary.
// Nothing is appended.
std::string cortar_texto(std::string_view texto, std::size_t limite_bytes);

// The characters 0 to 9 of `texto`, in order; every other character,
// other scripts' digits included, is dropped.
std::string somente_digitos(std::string_view texto);

// Equal but for the case of ASCII letters, as header names are compared.
bool igual_sem_caixa(std::string_view a, std::string_view b);

}  // namespace base
