#pragma once
// Hashes and random identifiers. Randomness comes from the operating
// system's CSPRNG (getrandom); ids and lock tokens must not be guessable.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace base {

// SHA-256 of `bytes`, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's content, read in pieces (any size, bounded memory).
Resultado<std::string> sha256_hex_arquivo(const std::filesystem::path& caminho);

// `quantidade` bytes from the OS CSPRNG.
std::string bytes_aleatorios(std::size_t quantidade);
// `quantidade` random bytes written as 2 * quantidade lower-case hex digits.
std::string token_hex(std::size_t quantidade);

// A random UUID version 4: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4();
// The same without hyphens: 32 lower-case hexadecimal digits.
std::string uuid_v4_simples();

// Lower-case hexadecimal of arbitrary bytes.
std::string hex_minusculo(std::string_view bytes);

}  // namespace base
