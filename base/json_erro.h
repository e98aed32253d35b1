#pragma once
// The wording of the JSON reader's errors. Record rules speak in a small set
// of templates ("missing field `x`", "invalid type: {found}, expected {what}",
// ...); syntax faults use the reader's own messages. An error found while
// reading text carries the byte offset where the reader stopped; the caller
// turns it into " at line L column C".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace base::json {

struct ErroJson {
  std::string mensagem;
  // Byte offset into the text whose line and column the message ends with;
  // empty for errors found in a parsed value, and for record errors until the
  // reader that owns the value fixes where it stopped.
  std::optional<std::size_t> indice;
};

template <class T>
using RJ = std::expected<T, ErroJson>;

inline std::unexpected<ErroJson> erro_json(std::string mensagem) {
  return std::unexpected<ErroJson>(ErroJson{std::move(mensagem), std::nullopt});
}

// Line and column of a byte offset: lines counted from 1, the column is the
// number of bytes before the offset on its line.
struct Posicao {
  std::size_t linha;
  std::size_t coluna;
};
Posicao posicao_de(std::string_view texto, std::size_t indice);

// "{mensagem} at line L column C" when the error has an offset.
std::string texto_do_erro(const ErroJson& erro, std::string_view texto);

// A JSON number as the reader classifies it: integers without fraction or
// exponent are unsigned when non-negative, signed when negative and within
// 64 bits; everything else is a double.
using Numero = std::variant<std::uint64_t, std::int64_t, double>;

// The shortest text of a double that reads back as the same double, always
// with a decimal point or an exponent so that it reads as a float: "1.0",
// "0.1", "1e-7", "1e15", "-2.5e300". Records and error texts both use it.
std::string decimal_curto(double valor);

// The "found" part of a type or value error.
std::string achado(const Numero& numero);
std::string achado_texto(std::string_view texto);  // string "a\"b"
std::string achado_bool(bool valor);               // boolean `true`
std::string achado(const nlohmann::json& valor);   // any parsed value

// The templates.
std::string msg_ausente(std::string_view campo);                          // M
std::string msg_duplicado(std::string_view campo);                        // D
std::string msg_tipo(std::string_view achado, std::string_view esperado);   // T
std::string msg_valor(std::string_view achado, std::string_view esperado);  // V
std::string msg_tamanho(std::size_t n, std::string_view esperado);         // L
std::string msg_variante(std::string_view nome, std::string_view lista);   // U

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string lista_variantes(std::span<const std::string_view> nomes);

}  // namespace base::json
