/*
 * Reads minisign keys and signatures and checks a file against them with libsodium. The two
 * readers turn text into fixed-size arrays and reject wrong lengths, so the check can pass those
 * arrays straight to the library. The check compares key ids first, then verifies the signature
 * over the file's hash or its whole content, and last the second signature, which covers the
 * trusted comment. It succeeds only when all three pass, and each failure returns its own message.
 */
#include "src/app/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"
#include "base/codificacao.h"
#include "base/cripto.h"
#include "base/texto.h"
#include "src/plataforma/arquivos.h"

namespace lexoria::app {

namespace {

// The returned views point into `texto`, which must outlive them. Empty lines inside the text are
// kept, so line positions hold, but a final newline adds no extra entry: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> linhas(std::string_view texto) {
  std::vector<std::string_view> saida;
  while (!texto.empty()) {
    auto fim = texto.find('\n');
    auto linha = texto.substr(0, fim);
    if (linha.ends_with('\r')) linha.remove_suffix(1);
    saida.push_back(linha);
    if (fim == std::string_view::npos) break;
    texto.remove_prefix(fim + 1);
  }
  return saida;
}

// Copies exactly N bytes without looking at the length of `origem`, so callers must have checked
// the decoded size first.
template <std::size_t N>
void copiar(std::array<unsigned char, N>& destino, std::string_view origem) {
  std::copy_n(reinterpret_cast<const unsigned char*>(origem.data()), N, destino.begin());
}

// The 42 bytes are the two letters "Ed", 8 of key id and 32 of public key, hence the offsets 2 and
// 10. The size is tested before any byte is copied.
base::Resultado<ChaveMinisign> chave_da_linha(std::string_view linha) {
  auto bytes = base::base64_decodificar(base::aparar(linha));
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
    return base::falha("chave pública minisign inválida");
  ChaveMinisign chave;
  copiar(chave.id, std::string_view(*bytes).substr(2, 8));
  copiar(chave.chave, std::string_view(*bytes).substr(10, 32));
  return chave;
}

// A BLAKE2b-512 of the file, read in pieces.
base::Resultado<std::array<unsigned char, 64>> blake2b_arquivo(const std::filesystem::path& arquivo) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::falha(drive_core::system_error(errno).mensagem());
  crypto_generichash_state estado;
  // No key and a 64-byte output: the length set here must equal the one asked for at the end,
  // since it is part of what BLAKE2b hashes.
  crypto_generichash_init(&estado, nullptr, 0, 64);
  std::vector<unsigned char> bloco(256 * 1024);
  for (;;) {
    const ssize_t lidos = ::read(fd, bloco.data(), bloco.size());
    // A read interrupted by a signal has consumed nothing, so it is simply repeated.
    if (lidos < 0 && errno == EINTR) continue;
    if (lidos < 0) {
      // Saved before `close`, which may overwrite `errno`.
      const int numero = errno;
      ::close(fd);
      return base::falha(drive_core::system_error(numero).mensagem());
    }
    if (lidos == 0) break;
    crypto_generichash_update(&estado, bloco.data(), static_cast<std::size_t>(lidos));
  }
  ::close(fd);
  std::array<unsigned char, 64> resumo{};
  crypto_generichash_final(&estado, resumo.data(), resumo.size());
  return resumo;
}

}  // namespace

// Reverses the stored bytes, then drops leading zeros: an id stored as 0A followed by seven zero
// bytes becomes "000000000000000A" and then "A". An id of zeros alone finds no other digit, and
// the limit of size minus one leaves a single "0".
std::string exibir_id(const std::array<unsigned char, 8>& id) {
  // minisign shows the little-endian 64-bit number.
  std::string bytes(id.rbegin(), id.rend());
  std::string hex = base::hex_minusculo(bytes);
  std::ranges::transform(hex, hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // minisign prints the number without leading zeros.
  hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
  return hex;
}

base::Resultado<ChaveMinisign> ler_chave_minisign(std::string_view texto) {
  texto = base::aparar(texto);
  // The bare line is tried first. It is 56 Base64 characters for 42 bytes, so neither a key file's
  // text nor its Base64 form passes as one, and both go on to the steps below.
  if (auto direta = chave_da_linha(texto)) return direta;
  std::string arquivo(texto);
  if (!texto.starts_with("untrusted comment:")) {
    auto decodificado = base::base64_decodificar(texto);
    if (!decodificado) return base::falha("chave pública minisign inválida");
    arquivo = std::move(*decodificado);
  }
  auto ls = linhas(arquivo);
  if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:"))
    return base::falha("chave pública minisign inválida");
  // Only the second line carries the key; anything after it is ignored.
  return chave_da_linha(ls[1]);
}

base::Resultado<AssinaturaMinisign> ler_assinatura_minisign(std::string_view texto) {
  auto ls = linhas(texto);
  constexpr std::string_view PREFIXO = "trusted comment: ";
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(PREFIXO))
    return base::falha("assinatura minisign malformada");
  auto sig = base::base64_decodificar(base::aparar(ls[1]));
  auto global = base::base64_decodificar(base::aparar(ls[3]));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
  // bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return base::falha("assinatura minisign malformada");
  AssinaturaMinisign a;
  const std::string_view algoritmo = std::string_view(*sig).substr(0, 2);
  if (algoritmo == "ED") {
    a.pre_hash = true;
  } else if (algoritmo == "Ed") {
    a.pre_hash = false;
  } else {
    return base::falha("algoritmo de assinatura desconhecido");
  }
  copiar(a.id_chave, std::string_view(*sig).substr(2, 8));
  copiar(a.assinatura, std::string_view(*sig).substr(10, 64));
  // Not trimmed like the Base64 lines: the global signature covers these exact bytes, so removing
  // even a trailing space would make the check fail.
  a.comentario_confiavel = std::string(ls[2].substr(PREFIXO.size()));
  copiar(a.assinatura_global, *global);
  return a;
}

base::Resultado<void> verificar_minisign(const ChaveMinisign& chave,
                                         const AssinaturaMinisign& assinatura,
                                         const std::filesystem::path& arquivo,
                                         std::uint64_t limite_legado) {
  // Returns 1 when the library is already initialized, so repeating the call is harmless; only a
  // negative value is a failure.
  if (sodium_init() < 0) return base::falha("libsodium indisponível");
  // The id only tells which key was used and allows a clearer message; the proof is in the
  // signature checks that follow.
  if (assinatura.id_chave != chave.id) {
    return base::falha(fmt::format("assinado com a chave {}, esperada {}",
                                   exibir_id(assinatura.id_chave), exibir_id(chave.id)));
  }
  int ok = -1;
  if (assinatura.pre_hash) {
    auto resumo = blake2b_arquivo(arquivo);
    if (!resumo) return base::falha("não consegui ler o pacote: " + resumo.error().mensagem());
    ok = crypto_sign_verify_detached(assinatura.assinatura.data(), resumo->data(), resumo->size(),
                                     chave.chave.data());
  } else {
    std::error_code ec;
    const auto tamanho = std::filesystem::file_size(arquivo, ec);
    if (ec) return base::falha("não consegui ler o pacote: " + drive_core::system_error(ec).mensagem());
    // The legacy form needs the whole file in memory, so its size is tested before reading. The
    // default limit is 512 MiB, and a file of exactly that size is still accepted.
    if (tamanho > limite_legado) return base::falha("pacote grande demais para a assinatura legada");
    auto conteudo = plataforma::ler_arquivo(arquivo);
    if (!conteudo) return base::falha("não consegui ler o pacote: " + conteudo.error().mensagem());
    ok = crypto_sign_verify_detached(assinatura.assinatura.data(),
                                     reinterpret_cast<const unsigned char*>(conteudo->data()),
                                     conteudo->size(), chave.chave.data());
  }
  if (ok != 0) return base::falha("a assinatura não confere com o pacote");

  // Rebuilds the signed message: the 64 raw signature bytes followed directly by the comment, so a
  // 20-character ASCII comment gives 84 bytes. This ties the comment to this one signature, and a
  // comment taken from another signature file fails.
  std::string assinado(reinterpret_cast<const char*>(assinatura.assinatura.data()),
                       assinatura.assinatura.size());
  assinado += assinatura.comentario_confiavel;
  if (crypto_sign_verify_detached(assinatura.assinatura_global.data(),
                                  reinterpret_cast<const unsigned char*>(assinado.data()),
                                  assinado.size(), chave.chave.data()) != 0)
    return base::falha("o comentário confiável da assinatura foi alterado");
  return {};
}

}  // namespace lexoria::app
