/*
 * Works on raw bytes by decoding one step at a time, and lets nearly all other operations advance
 * by the size that step reports. decodificar_ponto decides where a character or a maximal invalid
 * subpart ends; validation, lossy decoding, splitting, trimming and cutting call it on the rest of
 * the text and add its tamanho to their index. They share no state. The returned views point into
 * the caller's bytes, which must outlive them.
 */
#include "base/texto.h"

#include <algorithm>
#include <cctype>

namespace base {

namespace {

bool continuacao(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

PontoUtf8 decodificar_ponto(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // A zero size would stall a loop that advances by tamanho, so the loops below call this only
  // while bytes remain.
  if (n == 0) return {kSubstituto, 0, false};
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};

  // Table 3-7 of the Unicode standard: the allowed range of the second byte
  // depends on the first; later bytes are plain continuation bytes. Stopping
  // at the first byte outside its range gives the maximal subpart.
  std::size_t total;
  // The narrowed bounds below reject overlong forms (after E0 and F0), surrogates (after ED) and
  // values past U+10FFFF (after F4).
  unsigned char baixo = 0x80, alto = 0xBF;
  char32_t ponto;
  // C0 and C1 could only start overlong forms of ASCII, so they fall to the last branch with stray
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    total = 2;
    ponto = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    total = 3;
    ponto = b0 & 0x0F;
    if (b0 == 0xE0) baixo = 0xA0;
    if (b0 == 0xED) alto = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    total = 4;
    ponto = b0 & 0x07;
    if (b0 == 0xF0) baixo = 0x90;
    if (b0 == 0xF4) alto = 0x8F;
  } else {
    return {kSubstituto, 1, false};
  }
  for (std::size_t i = 1; i < total; ++i) {
    if (i >= n) return {kSubstituto, i, false};
    const unsigned char b = s[i];
    const bool cabe = i == 1 ? (b >= baixo && b <= alto) : continuacao(b);
    // The offending byte is not consumed, so decoding resumes on it: E2 82 78 gives an invalid
    // step of 2 bytes, then the letter x.
    if (!cabe) return {kSubstituto, i, false};
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    ponto = (ponto << 6) | (b & 0x3F);
  }
  return {ponto, total, true};
}

void codificar_ponto(char32_t ponto, std::string& destino) {
  // Replacing first means that the branches below see only encodable values, and four bytes are
  // enough for the largest.
  if ((ponto >= 0xD800 && ponto <= 0xDFFF) || ponto > 0x10FFFF) ponto = kSubstituto;
  if (ponto < 0x80) {
    destino.push_back(static_cast<char>(ponto));
  } else if (ponto < 0x800) {
    destino.push_back(static_cast<char>(0xC0 | (ponto >> 6)));
    destino.push_back(static_cast<char>(0x80 | (ponto & 0x3F)));
  } else if (ponto < 0x10000) {
    destino.push_back(static_cast<char>(0xE0 | (ponto >> 12)));
    destino.push_back(static_cast<char>(0x80 | ((ponto >> 6) & 0x3F)));
    destino.push_back(static_cast<char>(0x80 | (ponto & 0x3F)));
  } else {
    destino.push_back(static_cast<char>(0xF0 | (ponto >> 18)));
    destino.push_back(static_cast<char>(0x80 | ((ponto >> 12) & 0x3F)));
    destino.push_back(static_cast<char>(0x80 | ((ponto >> 6) & 0x3F)));
    destino.push_back(static_cast<char>(0x80 | (ponto & 0x3F)));
  }
}

std::string codificar_ponto(char32_t ponto) {
  std::string s;
  codificar_ponto(ponto, s);
  return s;
}

bool utf8_valido(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const PontoUtf8 p = decodificar_ponto(bytes.substr(i));
    if (!p.valido) return false;
    i += p.tamanho;
  }
  return true;
}

std::string decodificar_utf8_com_perdas(std::string_view bytes) {
  std::string saida;
  // Exact for valid input; the result can still grow, since one invalid byte becomes the three
  // bytes of U+FFFD.
  saida.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      saida.push_back(bytes[i++]);
      continue;
    }
    const PontoUtf8 p = decodificar_ponto(bytes.substr(i));
    if (p.valido) {
      saida.append(bytes.substr(i, p.tamanho));
    } else {
      codificar_ponto(kSubstituto, saida);
    }
    i += p.tamanho;
  }
  return saida;
}

bool e_espaco_unicode(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Invalid sequences decode as U+FFFD, which is not White_Space, so they
// stay inside the pieces they belong to.
bool espaco_em(std::string_view texto, std::size_t i, std::size_t& tamanho) {
  const PontoUtf8 p = decodificar_ponto(texto.substr(i));
  // Set whether or not the character is a space, because callers advance by it in both cases.
  tamanho = p.tamanho;
  return p.valido && e_espaco_unicode(p.ponto);
}

}  // namespace

std::vector<std::string_view> dividir_em_espacos(std::string_view texto) {
  std::vector<std::string_view> pecas;
  std::size_t inicio = 0, i = 0;
  while (i < texto.size()) {
    std::size_t tamanho;
    if (espaco_em(texto, i, tamanho)) {
      // Inside a run of spaces i equals inicio, so no empty piece appears: "a  b" yields "a" at
      // index 1, nothing at 2, and "b" after the loop.
      if (i > inicio) pecas.push_back(texto.substr(inicio, i - inicio));
      i += tamanho;
      inicio = i;
    } else {
      i += tamanho;
    }
  }
  if (i > inicio) pecas.push_back(texto.substr(inicio, i - inicio));
  return pecas;
}

std::string_view aparar_inicio(std::string_view texto) {
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t tamanho;
    if (!espaco_em(texto, i, tamanho)) break;
    i += tamanho;
  }
  return texto.substr(i);
}

std::string_view aparar_fim(std::string_view texto) {
  // Walk forwards: stepping backwards through UTF-8 cannot tell a trailing
  // invalid subpart from the tail of a valid character.
  std::size_t i = 0, fim = 0;
  while (i < texto.size()) {
    std::size_t tamanho;
    const bool espaco = espaco_em(texto, i, tamanho);
    i += tamanho;
    // fim stays at the end of the last non-space: for "a b " it goes 1, 1, 3, 3, which keeps "a
    // b".
    if (!espaco) fim = i;
  }
  return texto.substr(0, fim);
}

std::string_view aparar(std::string_view texto) {
  return aparar_fim(aparar_inicio(texto));
}

std::string cortar_texto(std::string_view texto, std::size_t limite_bytes) {
  if (texto.size() <= limite_bytes) return std::string(texto);
  std::size_t i = 0;
  while (i < texto.size()) {
    const std::size_t tamanho = decodificar_ponto(texto.substr(i)).tamanho;
    // With "ação" and a limit of 4, i reaches 3 and the two bytes of ã would make 5, so the cut is
    // at 3.
    if (i + tamanho > limite_bytes) break;
    i += tamanho;
  }
  return std::string(texto.substr(0, i));
}

std::string somente_digitos(std::string_view texto) {
  // Bytes of multi-byte sequences are all >= 0x80, so a byte test keeps
  // exactly the ASCII digits.
  std::string digitos;
  for (char c : texto) {
    if (c >= '0' && c <= '9') digitos.push_back(c);
  }
  return digitos;
}

bool igual_sem_caixa(std::string_view a, std::string_view b) {
  // The size test must come first, as std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace base
