/*
 * Builds the error texts of the JSON readers from small pieces. An `achado` overload describes the
 * value that was found, a `msg_` template sets it beside what was expected, and `texto_do_erro`
 * adds the position once the whole text is at hand. The functions share no state and can be called
 * in any order. `decimal_curto` lays out doubles by hand so that a float in a message cannot be
 * mistaken for an integer.
 */
#include "base/json_erro.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace base::json {

Posicao posicao_de(std::string_view texto, std::size_t indice) {
  // Clamping lets an offset at or past the end report the position just after the last byte.
  indice = std::min(indice, texto.size());
  Posicao p{1, 0};
  for (std::size_t i = 0; i < indice; ++i) {
    if (texto[i] == '\n') {
      ++p.linha;
      p.coluna = 0;
    } else {
      ++p.coluna;
    }
  }
  return p;
}

std::string texto_do_erro(const ErroJson& erro, std::string_view texto) {
  // Without an offset `texto` is not used. With one, it must be the same text the reader was
  // given, or the line and column mean nothing.
  if (!erro.indice) return erro.mensagem;
  const Posicao p = posicao_de(texto, *erro.indice);
  return fmt::format("{} at line {} column {}", erro.mensagem, p.linha, p.coluna);
}

std::string decimal_curto(double valor) {
  // NaN and the infinities have no exponent part, which the splitting below relies on.
  if (!std::isfinite(valor)) return fmt::format("{}", valor);
  // The fewest digits that read back as this double, d.ddd × 10^exp.
  char buffer[64];
  const auto escrito =
      std::to_chars(buffer, buffer + sizeof buffer, valor, std::chars_format::scientific);
  std::string_view cientifico(buffer, static_cast<std::size_t>(escrito.ptr - buffer));
  const bool negativo = cientifico.starts_with('-');
  if (negativo) cientifico.remove_prefix(1);
  const auto e = cientifico.find('e');
  std::string digitos;
  // Drops the point so the digits can be laid out again: 1500 arrives as "1.5e+03" and leaves "15"
  // here, with exponent 3.
  for (char c : cientifico.substr(0, e)) {
    if (c != '.') digitos += c;
  }
  int expoente = 0;
  std::string_view texto_exp = cientifico.substr(e + 1);
  // `from_chars` takes a minus sign but not a plus, so the plus has to go first.
  if (texto_exp.starts_with('+')) texto_exp.remove_prefix(1);
  std::from_chars(texto_exp.data(), texto_exp.data() + texto_exp.size(), expoente);

  // Laid out as the familiar JSON writers do: plainly while the point falls
  // within 16 digits of the first one or at most 5 places after it ("0.001",
  // "1500.0", "1000000000000000.0"), with an exponent beyond that ("1e-7",
  // "1e16", "1.5e300"). An integral value keeps ".0" so it still reads as a
  // float.
  const int n = static_cast<int>(digitos.size());
  const int inteiros = expoente + 1;  // 10^(inteiros-1) <= |valor| < 10^inteiros
  std::string curto;
  // All digits lie before the point: "15" with `inteiros` 4 gains two zeros and becomes "1500.0".
  // Zero has one digit and `inteiros` 1, giving "0.0".
  if (inteiros >= n && inteiros <= 16) {
    curto = digitos + std::string(static_cast<std::size_t>(inteiros - n), '0') + ".0";
  } else if (inteiros > 0 && inteiros <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and `inteiros` 2.
    curto = digitos.substr(0, static_cast<std::size_t>(inteiros)) + "." +
            digitos.substr(static_cast<std::size_t>(inteiros));
  } else if (inteiros > -5 && inteiros <= 0) {
    // 0.001 has `inteiros` -2, so two zeros go between the point and the digit. The last value
    // laid out this way has `inteiros` -4, as 0.00001 does.
    curto = "0." + std::string(static_cast<std::size_t>(-inteiros), '0') + digitos;
  } else {
    curto = digitos.substr(0, 1);
    if (n > 1) curto += "." + digitos.substr(1);
    curto += "e" + std::to_string(expoente);
  }
  return negativo ? "-" + curto : curto;
}

std::string achado(const Numero& numero) {
  return std::visit(
      [](auto n) -> std::string {
        if constexpr (std::is_same_v<decltype(n), double>) {
          return fmt::format("floating point `{}`", decimal_curto(n));
        } else {
          return fmt::format("integer `{}`", n);
        }
      },
      numero);
}

std::string achado_texto(std::string_view texto) {
  std::string s = "string \"";
  // Unsigned, so that bytes of 0x80 and up do not compare as negative and fall under 0x20; UTF-8
  // sequences pass through unchanged.
  for (unsigned char c : texto) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += fmt::format("\\u{{{:x}}}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

std::string achado_bool(bool valor) {
  return fmt::format("boolean `{}`", valor ? "true" : "false");
}

std::string achado(const nlohmann::json& valor) {
  switch (valor.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return achado_bool(valor.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return achado(Numero{valor.get<std::uint64_t>()});
    case nlohmann::json::value_t::number_integer: {
      const auto n = valor.get<std::int64_t>();
      // A value built in code may hold a non-negative number as signed; it is moved to the
      // unsigned alternative to keep the rule of `Numero`.
      return n < 0 ? achado(Numero{n}) : achado(Numero{static_cast<std::uint64_t>(n)});
    }
    case nlohmann::json::value_t::number_float: return achado(Numero{valor.get<double>()});
    case nlohmann::json::value_t::string:
      return achado_texto(valor.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string msg_ausente(std::string_view campo) {
  return fmt::format("missing field `{}`", campo);
}
std::string msg_duplicado(std::string_view campo) {
  return fmt::format("duplicate field `{}`", campo);
}
std::string msg_tipo(std::string_view achado, std::string_view esperado) {
  return fmt::format("invalid type: {}, expected {}", achado, esperado);
}
// For a value of the right kind that the target cannot hold, such as "invalid value: integer
// `70000`, expected u16".
std::string msg_valor(std::string_view achado, std::string_view esperado) {
  return fmt::format("invalid value: {}, expected {}", achado, esperado);
}
std::string msg_tamanho(std::size_t n, std::string_view esperado) {
  return fmt::format("invalid length {}, expected {}", n, esperado);
}
std::string msg_variante(std::string_view nome, std::string_view lista) {
  return fmt::format("unknown variant `{}`, expected {}", nome, lista);
}

// The result goes into `msg_variante` as its `lista`, so it has to read well after "expected".
std::string lista_variantes(std::span<const std::string_view> nomes) {
  switch (nomes.size()) {
    case 0: return "no variants";
    case 1: return fmt::format("`{}`", nomes[0]);
    case 2: return fmt::format("`{}` or `{}`", nomes[0], nomes[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < nomes.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", nomes[i]);
      }
      return s;
    }
  }
}

}  // namespace base::json
