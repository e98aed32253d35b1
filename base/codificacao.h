#pragma once
// Byte encodings: Base64 (standard alphabet, with padding), percent-encoding
// of URL pieces, and form-encoded query strings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/erro.h"

namespace base {

// Standard Base64 (RFC 4648 alphabet "+/"), padded with "=".
std::string base64_codificar(std::string_view bytes);
// Decodes standard Base64. Padding may be omitted; any other character,
// a misplaced "=", an impossible length or non-zero leftover bits fail.
Resultado<std::string> base64_decodificar(std::string_view texto);

// Keeps only the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~);
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_codificar(std::string_view bytes);
// Replaces each "%" followed by two hexadecimal digits with that byte; a
// "%" that does not start such an escape is kept as it is. "+" is kept.
std::string percent_decodificar(std::string_view texto);

// application/x-www-form-urlencoded: "k=v&k2=v2", in the given order, with
// blank as "+" and every byte but A-Z a-z 0-9 * - . _ percent-encoded.
std::string formulario_codificar(const std::vector<std::pair<std::string, std::string>>& pares);

}  // namespace base
