/*
 * Converts bytes to and from Base64 and percent-encoding, and writes name and value pairs as form
 * data. The functions keep no state; they share constant tables and small character helpers. The
 * two decoders treat bad input differently: Base64 returns an error, while percent-decoding copies
 * a malformed escape through unchanged.
 */
#include "base/codificacao.h"

#include <array>

namespace base {

namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Inverts the alphabet at compile time. Characters outside it, "=" included, map to -1, because 0
// is the valid value of "A".
constexpr std::array<int, 256> tabela_reversa() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlfabeto[i])] = i;
  return t;
}
constexpr auto kReversa = tabela_reversa();

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool alfanumerico(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char so that the shift gives an index from 0 to 15; byte 0xE7 becomes "%E7".
void escapar(unsigned char c, std::string& saida) {
  saida.push_back('%');
  saida.push_back(kHex[c >> 4]);
  saida.push_back(kHex[c & 0x0F]);
}

// Differs from percent_codificar in three characters: a space becomes "+", "*" stays as it is and
// "~" is escaped.
void formulario_parte(std::string_view bytes, std::string& saida) {
  for (unsigned char c : bytes) {
    if (alfanumerico(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      saida.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      saida.push_back('+');
    } else {
      escapar(c, saida);
    }
  }
}

}  // namespace

std::string base64_codificar(std::string_view bytes) {
  std::string saida;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  saida.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    saida.push_back(kAlfabeto[(v >> 18) & 63]);
    saida.push_back(kAlfabeto[(v >> 12) & 63]);
    saida.push_back(kAlfabeto[(v >> 6) & 63]);
    saida.push_back(kAlfabeto[v & 63]);
  }
  // One byte left over gives two characters and "==", two bytes give three and "=". The missing
  // low bits are zero.
  const std::size_t resto = bytes.size() - i;
  if (resto == 1) {
    const unsigned v = b[i] << 16;
    saida.push_back(kAlfabeto[(v >> 18) & 63]);
    saida.push_back(kAlfabeto[(v >> 12) & 63]);
    saida.append("==");
  } else if (resto == 2) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    saida.push_back(kAlfabeto[(v >> 18) & 63]);
    saida.push_back(kAlfabeto[(v >> 12) & 63]);
    saida.push_back(kAlfabeto[(v >> 6) & 63]);
    saida.push_back('=');
  }
  return saida;
}

Resultado<std::string> base64_decodificar(std::string_view texto) {
  // Padding: at most two "=", only at the very end, and only where it
  // completes a group of four.
  std::size_t util = texto.size();
  while (util > 0 && texto[util - 1] == '=' && texto.size() - util < 2) --util;
  const std::size_t preenchimento = texto.size() - util;
  if (preenchimento > 0 && texto.size() % 4 != 0) {
    return falha("Base64 inválido: preenchimento fora do lugar");
  }
  // A single leftover character carries 6 bits, too few for a byte. Remainders of 2 and 3 are
  // accepted even without padding.
  if (util % 4 == 1) return falha("Base64 inválido: comprimento impossível");

  std::string saida;
  saida.reserve(util / 4 * 3 + 2);
  unsigned acumulado = 0;
  int bits = 0;
  for (std::size_t i = 0; i < util; ++i) {
    const int v = kReversa[static_cast<unsigned char>(texto[i])];
    if (v < 0) return falha(fmt::format("Base64 inválido: caractere na posição {}", i));
    // Old bits fall off the top of the unsigned value harmlessly, as fewer than 8 are still
    // pending before each step.
    acumulado = (acumulado << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      saida.push_back(static_cast<char>((acumulado >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that one byte string has only one spelling apart from padding.
  // "QQ" gives 1040: the byte 65 and four zero bits. "QR" gives 1041, whose last bit is set, and
  // is refused.
  if (bits > 0 && (acumulado & ((1u << bits) - 1)) != 0) {
    return falha("Base64 inválido: bits finais não nulos");
  }
  return saida;
}

std::string percent_codificar(std::string_view bytes) {
  std::string saida;
  saida.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (alfanumerico(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      saida.push_back(static_cast<char>(c));
    } else {
      escapar(c, saida);
    }
  }
  return saida;
}

std::string percent_decodificar(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    // Both digits must lie inside the text. A "%" cut short or followed by other characters is
    // copied as it is, and the scan goes on with the next character.
    if (texto[i] == '%' && i + 2 < texto.size()) {
      const int alto = valor_hex(texto[i + 1]);
      const int baixo = valor_hex(texto[i + 2]);
      if (alto >= 0 && baixo >= 0) {
        saida.push_back(static_cast<char>(alto * 16 + baixo));
        i += 2;
        continue;
      }
    }
    saida.push_back(texto[i]);
  }
  return saida;
}

std::string formulario_codificar(const std::vector<std::pair<std::string, std::string>>& pares) {
  std::string saida;
  for (const auto& [chave, valor] : pares) {
    // Every pair writes at least "=", so the output is empty only before the first one, even when
    // names and values are empty.
    if (!saida.empty()) saida.push_back('&');
    formulario_parte(chave, saida);
    saida.push_back('=');
    formulario_parte(valor, saida);
  }
  return saida;
}

}  // namespace base
