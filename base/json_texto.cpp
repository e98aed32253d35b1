/*
 * Reads JSON by moving one byte index through the text, checking the grammar by hand and building
 * strings, numbers, flags or nlohmann::json trees. A caller peeks with espiar, which leaves the
 * index on the next non-blank byte, then calls the reader for that kind of value. A container goes
 * through abrir, then ha_elemento or ha_chave in a loop with one caller-owned flag, then fim_lista
 * or fim_objeto. The index and the depth count are the shared state, and an error takes its
 * position from the index at the moment it is made.
 */
#include "base/json_texto.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/texto.h"

namespace base::json {
namespace {

// As in the texts this reader follows: the 128th container inside another
// is refused, so 127 levels are the most that read.
constexpr int kProfundidadeMaxima = 128;

bool e_branco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool e_digito(char c) { return c >= '0' && c <= '9'; }

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Moves the index past the blanks for good, so after a non-empty answer texto_[i_] is that very
// byte and comer() takes it.
std::optional<char> LeitorTexto::espiar() {
  while (i_ < texto_.size() && e_branco(texto_[i_])) ++i_;
  if (i_ == texto_.size()) return std::nullopt;
  return texto_[i_];
}

RJ<void> LeitorTexto::fim() {
  if (espiar()) return erro_espiado("trailing characters");
  return {};
}

// The caller has already consumed the first letter. A byte is consumed before it is compared, so
// the error index counts the wrong byte: "trUe" stops at 3.
RJ<void> LeitorTexto::ident(std::string_view resto) {
  for (char esperado : resto) {
    if (i_ == texto_.size()) return erro("EOF while parsing a value");
    if (texto_[i_++] != esperado) return erro("expected ident");
  }
  return {};
}

RJ<void> LeitorTexto::ler_nulo() {
  comer();
  return ident("ull");
}

RJ<bool> LeitorTexto::ler_bool() {
  // Indexes without a bounds check, so the caller must have peeked a byte here. Whatever is not
  // 't' is taken as the start of "false".
  const char c = texto_[i_];
  comer();
  if (c == 't') {
    if (auto r = ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = ident("alse"); !r) return std::unexpected(r.error());
  return false;
}

// A null destino runs the same checks and moves the index the same way but stores nothing, which
// is how ignorar skips strings and keys.
RJ<void> LeitorTexto::string_crua(std::string* destino) {
  comer();  // the opening quote
  const std::size_t inicio = i_;
  for (;;) {
    if (i_ == texto_.size()) return erro("EOF while parsing a string");
    // Unsigned, because a UTF-8 byte such as 0xC3 would be negative in a signed char and fall
    // under the control character test below.
    const unsigned char c = static_cast<unsigned char>(texto_[i_++]);
    if (c == '"') break;
    if (c < 0x20) {
      return erro("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      if (destino) *destino += static_cast<char>(c);
      continue;
    }
    if (i_ == texto_.size()) return erro("EOF while parsing a string");
    const char e = texto_[i_++];
    char simples = 0;
    switch (e) {
      case '"': simples = '"'; break;
      case '\\': simples = '\\'; break;
      case '/': simples = '/'; break;
      case 'b': simples = '\b'; break;
      case 'f': simples = '\f'; break;
      case 'n': simples = '\n'; break;
      case 'r': simples = '\r'; break;
      case 't': simples = '\t'; break;
      case 'u': break;
      default: return erro("invalid escape");
    }
    // None of the simple escapes yields a zero byte, so zero can mark the 'u' case, which goes on
    // below.
    if (simples) {
      if (destino) *destino += simples;
      continue;
    }
    auto hex4 = [this]() -> RJ<char32_t> {
      // Fewer than four bytes left is the end of the text, whatever they are.
      if (texto_.size() - i_ < 4) {
        i_ = texto_.size();
        return erro("EOF while parsing a string");
      }
      char32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = valor_hex(texto_[i_++]);
        if (h < 0) return erro("invalid escape");
        // For the digits 00e9 this runs 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + static_cast<char32_t>(h);
      }
      return v;
    };
    auto cp = hex4();
    if (!cp) return std::unexpected(cp.error());
    char32_t ponto = *cp;
    if (ponto >= 0xDC00 && ponto <= 0xDFFF) {
      return erro("lone leading surrogate in hex escape");
    }
    if (ponto >= 0xD800 && ponto <= 0xDBFF) {
      // A trailing surrogate's escape must follow: "\\" and "u", each
      // consumed before it is judged.
      for (char esperado : {'\\', 'u'}) {
        if (i_ == texto_.size()) return erro("EOF while parsing a string");
        if (texto_[i_++] != esperado) return erro("unexpected end of hex escape");
      }
      auto baixo = hex4();
      if (!baixo) return std::unexpected(baixo.error());
      if (*baixo < 0xDC00 || *baixo > 0xDFFF) {
        return erro("lone leading surrogate in hex escape");
      }
      // Each half carries ten bits. For D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200, plus
      // 0x10000, gives 0x1F600.
      ponto = 0x10000 + ((ponto - 0xD800) << 10) + (*baixo - 0xDC00);
    }
    if (destino) codificar_ponto(ponto, *destino);
  }
  // Raw bytes of the text must be UTF-8 (escapes always are).
  if (!utf8_valido(texto_.substr(inicio, i_ - 1 - inicio))) {
    // The index is already past the closing quote, hence the 1 taken off the checked range, and
    // the error lies after the string instead of at the bad byte.
    return erro("invalid unicode code point");
  }
  return {};
}

RJ<std::string> LeitorTexto::ler_string() {
  std::string s;
  if (auto r = string_crua(&s); !r) return std::unexpected(r.error());
  return s;
}

// Checks the grammar by hand first, since strtod alone would also take forms such as hex or "inf",
// then converts the whole lexeme. Integers that fit in 64 bits stay exact; other numbers become a
// double.
RJ<Numero> LeitorTexto::ler_numero() {
  const std::size_t inicio = i_;
  const bool negativo = texto_[i_] == '-';
  if (negativo) comer();
  auto proximo = [this]() -> std::optional<char> {
    if (i_ == texto_.size()) return std::nullopt;
    return texto_[i_];
  };
  auto primeiro = proximo();
  if (!primeiro) return erro("EOF while parsing a value");
  comer();
  if (*primeiro == '0') {
    if (auto p = proximo(); p && e_digito(*p)) return erro_espiado("invalid number");
  } else if (!e_digito(*primeiro)) {
    return erro("invalid number");
  }
  while (proximo() && e_digito(*proximo())) comer();
  bool inteiro = true;
  if (proximo() == '.') {
    inteiro = false;
    comer();
    if (!proximo()) return erro_espiado("EOF while parsing a value");
    if (!e_digito(*proximo())) return erro_espiado("invalid number");
    while (proximo() && e_digito(*proximo())) comer();
  }
  if (proximo() == 'e' || proximo() == 'E') {
    inteiro = false;
    comer();
    if (proximo() == '+' || proximo() == '-') comer();
    auto d = proximo();
    if (!d) return erro("EOF while parsing a value");
    comer();
    if (!e_digito(*d)) return erro("invalid number");
    while (proximo() && e_digito(*proximo())) comer();
  }
  const std::string_view lexema = texto_.substr(inicio, i_ - inicio);
  if (inteiro) {
    const std::string_view digitos = negativo ? lexema.substr(1) : lexema;
    std::uint64_t magnitude = 0;
    auto [fim, ec] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), magnitude);
    // An integer out of range, such as 18446744073709551616, one past the largest uint64, falls
    // through to the double below.
    if (ec == std::errc() && fim == digitos.data() + digitos.size()) {
      if (!negativo) return Numero{magnitude};
      // Zero is left out because an integer has no minus zero, so -0 becomes the double -0.0. The
      // bound lets -2^63 in. The unsigned subtraction wraps: magnitude 2 becomes 2^64 - 2, which
      // the cast turns into -2.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        return Numero{static_cast<std::int64_t>(0 - magnitude)};
      }
    }
  }
  // strtod in the C locale: underflow reads as zero, only magnitudes too
  // large for a double fail.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // The view has no terminating zero, and strtod_l reads until a byte it cannot use, so it gets a
  // terminated copy.
  const std::string copia(lexema);
  const double valor = strtod_l(copia.c_str(), nullptr, c_locale);
  if (std::isinf(valor)) return erro("number out of range");
  return Numero{valor};
}

// ler_qualquer calls this before it recurses, which bounds its use of the stack. With 127
// containers open, 127 + 1 reaches the limit and the next one is refused with its bracket unread.
RJ<void> LeitorTexto::abrir() {
  if (profundidade_ + 1 >= kProfundidadeMaxima) return erro_espiado("recursion limit exceeded");
  ++profundidade_;
  comer();
  return {};
}

// The caller starts primeiro as true and passes the same flag each time; it turns false with the
// first element, and from then on a comma is required. On a false answer the ']' is left for
// fim_lista to consume.
RJ<bool> LeitorTexto::ha_elemento(bool& primeiro) {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing a list");
  if (*c == ']') return false;
  if (!primeiro) {
    if (*c != ',') return erro_espiado("expected `,` or `]`");
    comer();
    c = espiar();
    if (!c) return erro_espiado("EOF while parsing a value");
    if (*c == ']') return erro_espiado("trailing comma");
  }
  primeiro = false;
  return true;
}

// Also serves a caller that stops before ha_elemento answers false, so a comma can still stand
// here: if just one element of [1,2] was wanted, the comma is consumed and the fault is placed at
// the 2.
RJ<void> LeitorTexto::fim_lista() {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing a list");
  if (*c == ']') {
    comer();
    fechar();
    return {};
  }
  if (*c == ',') {
    comer();
    if (espiar() == ']') return erro_espiado("trailing comma");
  }
  return erro_espiado("trailing characters");
}

RJ<bool> LeitorTexto::ha_chave(bool& primeiro) {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing an object");
  if (*c == '}') return false;
  if (!primeiro) {
    if (*c != ',') return erro_espiado("expected `,` or `}`");
    comer();
    c = espiar();
    if (!c) return erro_espiado("EOF while parsing a value");
    if (*c == '}') return erro_espiado("trailing comma");
  }
  primeiro = false;
  if (*c != '"') return erro_espiado("key must be a string");
  return true;
}

RJ<void> LeitorTexto::dois_pontos() {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing an object");
  if (*c != ':') return erro_espiado("expected `:`");
  comer();
  return {};
}

// The depth level is given back on success alone. A leftover comma is reported without being
// consumed, so the error points at the comma itself, unlike in fim_lista.
RJ<void> LeitorTexto::fim_objeto() {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing an object");
  if (*c == '}') {
    comer();
    fechar();
    return {};
  }
  if (*c == ',') return erro_espiado("trailing comma");
  return erro_espiado("trailing characters");
}

void LeitorTexto::tentar_fechar(char fecho) {
  if (espiar() == fecho) comer();
}

// A scalar is read to its end first, so a syntax fault inside it is reported in place of the wrong
// type, and otherwise the error lies after the value. An array or object is just named, with its
// bracket unread.
std::unexpected<ErroJson> LeitorTexto::tipo_invalido(std::string_view esperado) {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing a value");
  std::string encontrado;
  switch (*c) {
    case 'n':
      if (auto r = ler_nulo(); !r) return std::unexpected(r.error());
      encontrado = "null";
      break;
    case 't':
    case 'f': {
      auto b = ler_bool();
      if (!b) return std::unexpected(b.error());
      encontrado = achado_bool(*b);
      break;
    }
    case '"': {
      auto s = ler_string();
      if (!s) return std::unexpected(s.error());
      encontrado = achado_texto(*s);
      break;
    }
    case '[': encontrado = "sequence"; break;
    case '{': encontrado = "map"; break;
    default:
      if (*c == '-' || e_digito(*c)) {
        auto n = ler_numero();
        if (!n) return std::unexpected(n.error());
        encontrado = achado(*n);
        break;
      }
      return erro_espiado("expected value");
  }
  return erro(msg_tipo(encontrado, esperado));
}

// abertos holds the open brackets, innermost last. The depth count of abrir is not used, so the
// limit of 127 does not apply to skipped values.
RJ<void> LeitorTexto::ignorar() {
  // Iterative, so a deeply nested unknown value cannot exhaust the stack.
  std::vector<char> abertos;
  for (;;) {
    auto c = espiar();
    if (!c) return erro_espiado("EOF while parsing a value");
    switch (*c) {
      case 'n':
        if (auto r = ler_nulo(); !r) return r;
        break;
      case 't':
      case 'f':
        if (auto r = ler_bool(); !r) return std::unexpected(r.error());
        break;
      case '"':
        if (auto r = string_crua(nullptr); !r) return r;
        break;
      case '[':
      case '{':
        comer();
        abertos.push_back(*c);
        break;
      default:
        if (*c == '-' || e_digito(*c)) {
          if (auto r = ler_numero(); !r) return std::unexpected(r.error());
          break;
        }
        return erro_espiado("expected value");
    }
    // A container just opened may close at once and needs no comma before its first member. In
    // [1,2] the 1 is taken without a comma; then the flag is false and the comma before 2 is
    // demanded.
    bool acabou_de_abrir = (*c == '[' || *c == '{');
    // Close what ends here, then move to the next value to skip.
    for (;;) {
      if (abertos.empty()) return {};
      const char quadro = abertos.back();
      const char fecho = quadro == '[' ? ']' : '}';
      auto p = espiar();
      if (!p) {
        return erro_espiado(quadro == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (*p == fecho) {
        comer();
        abertos.pop_back();
        // The closed container is itself a finished member of its parent, so the parent must now
        // see a comma or its own end.
        acabou_de_abrir = false;
        continue;
      }
      if (!acabou_de_abrir) {
        if (*p != ',') {
          return erro_espiado(quadro == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        comer();
        if (espiar() == fecho) return erro_espiado("trailing comma");
      }
      // The key and colon are consumed here, so the outer loop finds the reader in front of the
      // member's value.
      if (quadro == '{') {
        auto k = espiar();
        if (!k) return erro_espiado("EOF while parsing an object");
        if (*k != '"') return erro_espiado("key must be a string");
        if (auto r = string_crua(nullptr); !r) return r;
        if (auto r = dois_pontos(); !r) return r;
      }
      break;
    }
  }
}

RJ<nlohmann::json> LeitorTexto::ler_qualquer() {
  auto c = espiar();
  if (!c) return erro_espiado("EOF while parsing a value");
  switch (*c) {
    case 'n':
      if (auto r = ler_nulo(); !r) return std::unexpected(r.error());
      return nlohmann::json(nullptr);
    case 't':
    case 'f': {
      auto b = ler_bool();
      if (!b) return std::unexpected(b.error());
      return nlohmann::json(*b);
    }
    case '"': {
      auto s = ler_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      if (auto r = abrir(); !r) return std::unexpected(r.error());
      nlohmann::json lista = nlohmann::json::array();
      bool primeiro = true;
      for (;;) {
        auto ha = ha_elemento(primeiro);
        if (!ha) return std::unexpected(ha.error());
        if (!*ha) break;
        auto v = ler_qualquer();
        if (!v) return v;
        lista.push_back(std::move(*v));
      }
      if (auto r = fim_lista(); !r) return std::unexpected(r.error());
      return lista;
    }
    case '{': {
      if (auto r = abrir(); !r) return std::unexpected(r.error());
      nlohmann::json objeto = nlohmann::json::object();
      bool primeiro = true;
      for (;;) {
        auto ha = ha_chave(primeiro);
        if (!ha) return std::unexpected(ha.error());
        if (!*ha) break;
        auto chave = ler_string();
        if (!chave) return std::unexpected(chave.error());
        if (auto r = dois_pontos(); !r) return std::unexpected(r.error());
        auto v = ler_qualquer();
        if (!v) return v;
        // operator[] creates the entry or finds the one already there, so the assignment
        // overwrites the value of a repeated key.
        objeto[std::move(*chave)] = std::move(*v);
      }
      if (auto r = fim_objeto(); !r) return std::unexpected(r.error());
      return objeto;
    }
    default:
      if (*c == '-' || e_digito(*c)) {
        auto n = ler_numero();
        if (!n) return std::unexpected(n.error());
        // Keeps the kind chosen by ler_numero: json stores a uint64 as unsigned, an int64 as
        // signed and a double as float.
        return std::visit([](auto x) { return nlohmann::json(x); }, *n);
      }
      return erro_espiado("expected value");
  }
}

}  // namespace base::json
