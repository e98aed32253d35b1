/*
 * Computes SHA-256 digests with OpenSSL and builds random identifiers from getrandom. A digest
 * goes through novo_contexto, its updates and finalizar, which returns it as hex; tokens and UUIDs
 * start at bytes_aleatorios and end in the same hex_minusculo. A failed context setup or random
 * source aborts the process, while file errors come back as a Resultado.
 */
#include "base/cripto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

namespace base {

namespace {

struct LiberaContexto {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Contexto = std::unique_ptr<EVP_MD_CTX, LiberaContexto>;

Contexto novo_contexto() {
  Contexto c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure gets here; nothing sensible can follow.
    std::fputs("SHA-256 indisponível\n", stderr);
    std::abort();
  }
  return c;
}

// Ends the digest, so the context takes no more updates afterwards; the caller still owns it. The
// buffer fits the largest digest OpenSSL has, and tamanho cuts it to the 32 bytes of SHA-256.
std::string finalizar(EVP_MD_CTX* c) {
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int tamanho = 0;
  EVP_DigestFinal_ex(c, resumo, &tamanho);
  return hex_minusculo(std::string_view(reinterpret_cast<const char*>(resumo), tamanho));
}

}  // namespace

std::string hex_minusculo(std::string_view bytes) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string saida;
  saida.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps the shift within 0 to 15; a negative char would index
  // before the table.
  for (unsigned char b : bytes) {
    saida.push_back(kDigitos[b >> 4]);
    saida.push_back(kDigitos[b & 0x0F]);
  }
  return saida;
}

std::string sha256_hex(std::string_view bytes) {
  auto c = novo_contexto();
  EVP_DigestUpdate(c.get(), bytes.data(), bytes.size());
  return finalizar(c.get());
}

Resultado<std::string> sha256_hex_arquivo(const std::filesystem::path& caminho) {
  std::ifstream arquivo(caminho, std::ios::binary);
  if (!arquivo) {
    return falha(fmt::format("não consegui abrir {}: {}", caminho.string(), std::strerror(errno)));
  }
  auto c = novo_contexto();
  std::string pedaco(1 << 16, '\0');
  // The last read usually comes up short and sets eof and fail, yet gcount still tells how many
  // bytes to hash. After the loop, bad() separates a real read error from the end of the file.
  while (arquivo) {
    arquivo.read(pedaco.data(), static_cast<std::streamsize>(pedaco.size()));
    const auto lidos = arquivo.gcount();
    if (lidos > 0) EVP_DigestUpdate(c.get(), pedaco.data(), static_cast<std::size_t>(lidos));
  }
  if (arquivo.bad()) return falha(fmt::format("erro ao ler {}", caminho.string()));
  return finalizar(c.get());
}

std::string bytes_aleatorios(std::size_t quantidade) {
  std::string saida(quantidade, '\0');
  std::size_t feitos = 0;
  while (feitos < quantidade) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from feitos.
    const ssize_t n = ::getrandom(saida.data() + feitos, quantidade - feitos, 0);
    if (n > 0) {
      feitos += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Never fall back to a weak source: ids and lock tokens rely on this.
      std::fputs("fonte aleatória do sistema indisponível\n", stderr);
      std::abort();
    }
  }
  return saida;
}

std::string token_hex(std::size_t quantidade) { return hex_minusculo(bytes_aleatorios(quantidade)); }

std::string uuid_v4_simples() {
  std::string b = bytes_aleatorios(16);
  // Byte 6 supplies hex digits 12 and 13, so AB becomes 4B; byte 8 keeps its low six bits, so FF
  // becomes BF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_minusculo(b);
}

std::string uuid_v4() {
  const std::string h = uuid_v4_simples();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace base
