#pragma once
// Checking files signed with minisign (Ed25519): the public-key file, the
// signature file with its trusted comment, and the check itself, for both
// the prehashed form ("ED", BLAKE2b-512 of the file) and the legacy one
// ("Ed", the whole file).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace lexoria::app {

struct ChaveMinisign {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> chave{};
};

struct AssinaturaMinisign {
  bool pre_hash = true;  // "ED"; false for the legacy "Ed"
  std::array<unsigned char, 8> id_chave{};
  std::array<unsigned char, 64> assinatura{};
  std::string comentario_confiavel;  // without "trusted comment: "
  std::array<unsigned char, 64> assinatura_global{};  // over assinatura + comment
};

// A public key as a setting holds it: the Base64 of the whole public-key
// file (152 characters), the key file's text, or its bare key line.
base::Resultado<ChaveMinisign> ler_chave_minisign(std::string_view texto);

// A signature file's text (four lines).
base::Resultado<AssinaturaMinisign> ler_assinatura_minisign(std::string_view texto);

// The key id as minisign prints it: upper-case hexadecimal, no leading zeros.
std::string exibir_id(const std::array<unsigned char, 8>& id);

// Checks that `assinatura` was made by `chave` over the file, and that its
// trusted comment is the one signed. Reads the file on the calling thread
// (in pieces for the prehashed form; whole, up to `limite_legado` bytes, for
// the legacy one). Errors say which check failed.
base::Resultado<void> verificar_minisign(const ChaveMinisign& chave,
                                         const AssinaturaMinisign& assinatura,
                                         const std::filesystem::path& arquivo,
                                         std::uint64_t limite_legado = 512ull << 20);

}  // namespace lexoria::app
