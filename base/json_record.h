/*
 * Generates readers and a writer for a type at compile time. `ler_json` and `ler_json_valor` enter
 * a `Valor` specialisation, which calls those of its element or member types, so records, lists,
 * maps, optionals and enumerations nest. The text side passes one `LeitorTexto` by reference
 * through the whole recursion, and its position is the only shared state: each step must consume
 * exactly its own value. The value side walks an `nlohmann::json` without changing it. Failures
 * travel up as `RJ` results, and the first one ends the reading.
 */
#pragma once
// Records from JSON, driven by one field table per record.
//
// A record is a plain struct; a specialisation of `base::RegistroJson` lists
// its fields in declaration order, which is also the order of the record's
// array form and of the writer (json_writer.h):
//
//   template <> struct base::RegistroJson<Passo> {
//     static constexpr std::string_view nome = "Passo";
//     static constexpr auto campos = std::tuple{
//         base::obrigatorio("acao", &Passo::acao),
//         base::padrao("seletor", &Passo::seletor),
//     };
//   };
//
// Presence of a field:
//   obrigatorio  must appear in the object form and in the array form;
//   opcional     may be left out of the object (the member keeps its
//                default), but holds a place in the array form (null allowed
//                where the member is a std::optional);
//   padrao       may be left out of both; in the array form only from the end.
// Unit enumerations list their JSON names in a `base::EnumeracaoJson`.
//
// Two flavours read every record: `ler_json` over text (line and column in
// errors, duplicate keys refused, nothing after the value) and
// `ler_json_valor` over a parsed value (keys in byte order, no positions).

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/json_erro.h"
#include "base/json_texto.h"

namespace base {

// Left undefined so that a type without a table fails the `Registro` concept instead of reading as
// an empty record.
template <class T>
struct RegistroJson;

// A specialisation supplies `variantes`, a range of name and enumerator pairs that is searched in
// both directions.
template <class T>
struct EnumeracaoJson;

namespace json {

enum class Presenca { obrigatorio, opcional, padrao };

// The record's own reading of the field's value.
struct LeitorPadrao {};

// The type of `leitor` picks the reading path at compile time: the empty `LeitorPadrao` tag means
// `Valor<M>`, any other type is called with a parsed value.
template <class R, class M, class L = LeitorPadrao>
struct Campo {
  using Registro = R;
  using Membro = M;
  using Leitor = L;
  // A view, so the key's characters must outlive the table; string literals do.
  std::string_view chave;
  // Lets the generic code assign through `registro.*campo.membro` without knowing the member's
  // name.
  M R::*membro;
  Presenca presenca;
  L leitor;
};

// The table must be visible before the type is first tested here, because the answer may not
// change later in the program.
template <class T>
concept Registro = requires { RegistroJson<T>::campos; };

template <class T>
concept Enumeracao = requires { EnumeracaoJson<T>::variantes; };

template <class T>
struct EOptional : std::false_type {};
template <class T>
struct EOptional<std::optional<T>> : std::true_type {};

// How one kind of value is read and written. Specialised below for every
// kind a field may have.
template <class T, class = void>
struct Valor;

template <class T>
RJ<T> ler_texto(LeitorTexto& r) {
  return Valor<T>::texto(r);
}

template <class T>
RJ<T> ler_valor(const nlohmann::json& v) {
  return Valor<T>::valor(v);
}

template <class T>
nlohmann::ordered_json escrever(const T& x) {
  return Valor<T>::escrever(x);
}

template <>
struct Valor<std::string> {
  static RJ<std::string> texto(LeitorTexto& r) {
    // At the end of the text the peeked optional is empty and compares unequal, so that case takes
    // the error path as well.
    if (r.espiar() == '"') return r.ler_string();
    return r.tipo_invalido("a string");
  }
  static RJ<std::string> valor(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return erro_json(msg_tipo(achado(v), "a string"));
  }
  static nlohmann::ordered_json escrever(const std::string& s) { return s; }
};

template <>
struct Valor<bool> {
  static RJ<bool> texto(LeitorTexto& r) {
    // The first letter only chooses the branch; the rest of the word is left to `ler_bool`.
    if (auto c = r.espiar(); c == 't' || c == 'f') return r.ler_bool();
    return r.tipo_invalido("a boolean");
  }
  static RJ<bool> valor(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return erro_json(msg_tipo(achado(v), "a boolean"));
  }
  static nlohmann::ordered_json escrever(bool b) { return b; }
};

template <class T>
constexpr std::string_view nome_inteiro() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

// Integers: a number with a fraction or an exponent is of the wrong type; an
// integer of the right type but out of range is the wrong value.
template <class T>
RJ<T> inteiro_de(const Numero& n) {
  // Being constexpr, this forces `nome_inteiro` to run at compile time, so an integer type without
  // a branch there is a compile error.
  constexpr std::string_view nome = nome_inteiro<T>();
  if (auto u = std::get_if<std::uint64_t>(&n)) {
    // The maximum is widened to 64 bits before comparing, so nothing is cut off first: 70000 for a
    // u16 is above 65535 and becomes a value error.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return erro_json(msg_valor(achado(n), nome));
  }
  if (auto s = std::get_if<std::int64_t>(&n)) {
    // The signed alternative holds negative numbers, so only the lower bound matters. For an
    // unsigned target the branch disappears and -1 is refused as an invalid value.
    if constexpr (std::is_signed_v<T>) {
      if (*s >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*s);
    }
    return erro_json(msg_valor(achado(n), nome));
  }
  // Only doubles get here. Even a whole one is refused: 1e3 gives "invalid type: floating point
  // `1000.0`, expected u16".
  return erro_json(msg_tipo(achado(n), nome));
}

template <class T>
struct Valor<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static RJ<T> texto(LeitorTexto& r) {
    auto c = r.espiar();
    // Tests the first character before reading, so that a string or a list is reported as a wrong
    // type against the integer's name and not as a malformed number.
    if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.tipo_invalido(nome_inteiro<T>());
    auto n = r.ler_numero();
    if (!n) return std::unexpected(n.error());
    auto x = inteiro_de<T>(*n);
    // `inteiro_de` knows nothing of the text, so its error has no offset until the reader supplies
    // one here.
    if (!x) return std::unexpected(r.fixar(x.error()));
    return x;
  }
  static RJ<T> valor(const nlohmann::json& v) {
    // Must come before the next test: nlohmann's `is_number_integer` is also true for unsigned
    // values, and those above the int64 maximum would turn negative in that branch.
    if (v.is_number_unsigned()) return inteiro_de<T>(Numero{v.get<std::uint64_t>()});
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      // Non-negative values are passed as unsigned, since `inteiro_de` checks the upper bound only
      // for that alternative.
      return s < 0 ? inteiro_de<T>(Numero{s}) : inteiro_de<T>(Numero{static_cast<std::uint64_t>(s)});
    }
    if (v.is_number_float()) return inteiro_de<T>(Numero{v.get<double>()});
    return erro_json(msg_tipo(achado(v), nome_inteiro<T>()));
  }
  static nlohmann::ordered_json escrever(T x) { return x; }
};

template <>
struct Valor<double> {
  static RJ<double> texto(LeitorTexto& r) {
    auto c = r.espiar();
    if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.tipo_invalido("f64");
    auto n = r.ler_numero();
    if (!n) return std::unexpected(n.error());
    // Integers are accepted for a double and converted. Beyond 2^53 the nearest double is taken,
    // so 9007199254740993 reads as 9007199254740992.
    return std::visit([](auto x) { return static_cast<double>(x); }, *n);
  }
  static RJ<double> valor(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    return erro_json(msg_tipo(achado(v), "f64"));
  }
  static nlohmann::ordered_json escrever(double x) { return x; }
};

template <>
struct Valor<nlohmann::json> {
  static RJ<nlohmann::json> texto(LeitorTexto& r) { return r.ler_qualquer(); }
  static RJ<nlohmann::json> valor(const nlohmann::json& v) { return v; }
  static nlohmann::ordered_json escrever(const nlohmann::json& v) {
    return nlohmann::ordered_json(v);
  }
};

template <class T>
struct Valor<std::optional<T>> {
  static RJ<std::optional<T>> texto(LeitorTexto& r) {
    // No JSON value but null begins with 'n', so one character decides. Because null is taken
    // here, an optional of `nlohmann::json` comes out empty and does not hold a json null.
    if (r.espiar() == 'n') {
      if (auto n = r.ler_nulo(); !n) return std::unexpected(n.error());
      return std::optional<T>();
    }
    auto x = Valor<T>::texto(r);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>(std::move(*x));
  }
  static RJ<std::optional<T>> valor(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>();
    auto x = Valor<T>::valor(v);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>(std::move(*x));
  }
  static nlohmann::ordered_json escrever(const std::optional<T>& x) {
    // An empty optional is written as null and not left out, which both readers above turn back
    // into an empty optional.
    if (!x) return nullptr;
    return Valor<T>::escrever(*x);
  }
};

template <class T>
struct Valor<std::vector<T>> {
  static RJ<std::vector<T>> texto(LeitorTexto& r) {
    if (r.espiar() != '[') return r.tipo_invalido("a sequence");
    if (auto a = r.abrir(); !a) return std::unexpected(a.error());
    std::vector<T> lista;
    // Tells the reader that no comma is due before the first element.
    bool primeiro = true;
    for (;;) {
      auto ha = r.ha_elemento(primeiro);
      if (!ha) return std::unexpected(ha.error());
      if (!*ha) break;
      auto x = Valor<T>::texto(r);
      // An element's error may still lack an offset, so it gets one while the reader stands at
      // that element.
      if (!x) return std::unexpected(r.fixar(std::move(x.error())));
      lista.push_back(std::move(*x));
    }
    if (auto f = r.fim_lista(); !f) return std::unexpected(f.error());
    return lista;
  }
  static RJ<std::vector<T>> valor(const nlohmann::json& v) {
    if (!v.is_array()) return erro_json(msg_tipo(achado(v), "a sequence"));
    std::vector<T> lista;
    lista.reserve(v.size());
    for (const auto& item : v) {
      auto x = Valor<T>::valor(item);
      if (!x) return std::unexpected(std::move(x.error()));
      lista.push_back(std::move(*x));
    }
    return lista;
  }
  static nlohmann::ordered_json escrever(const std::vector<T>& lista) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : lista) a.push_back(Valor<T>::escrever(x));
    return a;
  }
};

// A map from text keys; a key repeated in the text keeps its later value.
template <class T>
struct Valor<std::map<std::string, T>> {
  static RJ<std::map<std::string, T>> texto(LeitorTexto& r) {
    if (r.espiar() != '{') return r.tipo_invalido("a map");
    if (auto a = r.abrir(); !a) return std::unexpected(a.error());
    std::map<std::string, T> mapa;
    bool primeiro = true;
    for (;;) {
      auto ha = r.ha_chave(primeiro);
      if (!ha) return std::unexpected(ha.error());
      if (!*ha) break;
      auto chave = r.ler_string();
      if (!chave) return std::unexpected(chave.error());
      if (auto d = r.dois_pontos(); !d) return std::unexpected(d.error());
      auto x = Valor<T>::texto(r);
      if (!x) return std::unexpected(r.fixar(std::move(x.error())));
      // `insert_or_assign` makes the later value win, where `insert` would keep the first:
      // {"a":1,"a":2} yields 2.
      mapa.insert_or_assign(std::move(*chave), std::move(*x));
    }
    if (auto f = r.fim_objeto(); !f) return std::unexpected(f.error());
    return mapa;
  }
  static RJ<std::map<std::string, T>> valor(const nlohmann::json& v) {
    if (!v.is_object()) return erro_json(msg_tipo(achado(v), "a map"));
    std::map<std::string, T> mapa;
    for (const auto& [chave, item] : v.items()) {
      auto x = Valor<T>::valor(item);
      if (!x) return std::unexpected(std::move(x.error()));
      mapa.insert_or_assign(chave, std::move(*x));
    }
    return mapa;
  }
  static nlohmann::ordered_json escrever(const std::map<std::string, T>& mapa) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // `ordered_json` keeps insertion order and `std::map` iterates sorted, so the keys come out in
    // byte order.
    for (const auto& [chave, x] : mapa) o[chave] = Valor<T>::escrever(x);
    return o;
  }
};

// Unit enumerations: the variant's name as a string, or an object with that
// name as its one key and null as its value.
template <Enumeracao E>
struct Valor<E> {
  using Tabela = EnumeracaoJson<E>;

  static std::string lista() {
    std::vector<std::string_view> nomes;
    for (const auto& [nome, _] : Tabela::variantes) nomes.push_back(nome);
    return lista_variantes(nomes);
  }
  // Used by both flavours. The match is exact, case included, and a miss lists every accepted name
  // in the message.
  static RJ<E> por_nome(std::string_view nome) {
    for (const auto& [n, e] : Tabela::variantes) {
      if (n == nome) return e;
    }
    return erro_json(msg_variante(nome, lista()));
  }

  static RJ<E> texto(LeitorTexto& r) {
    auto c = r.espiar();
    if (c == '"') {
      auto nome = r.ler_string();
      if (!nome) return std::unexpected(nome.error());
      auto e = por_nome(*nome);
      if (!e) return std::unexpected(r.fixar(e.error()));
      return e;
    }
    // Neither form fits. The end of the text gets its own message, apart from that for a wrong
    // character.
    if (c != '{') {
      if (!c) return r.erro_espiado("EOF while parsing a value");
      return r.erro_espiado("expected value");
    }
    if (auto a = r.abrir(); !a) return std::unexpected(a.error());
    if (r.espiar() != '"') return r.tipo_invalido("variant identifier");
    auto nome = r.ler_string();
    if (!nome) return std::unexpected(nome.error());
    // The name is checked before the colon and the null, so an unknown variant is reported
    // whatever value follows it.
    auto e = por_nome(*nome);
    if (!e) return std::unexpected(r.fixar(e.error()));
    if (auto d = r.dois_pontos(); !d) return std::unexpected(d.error());
    if (r.espiar() != 'n') return r.tipo_invalido("unit");
    if (auto n = r.ler_nulo(); !n) return std::unexpected(n.error());
    auto fecho = r.espiar();
    if (!fecho) return r.erro("EOF while parsing an object");
    // Only the closing brace may follow the null, so a second key is refused at its comma.
    if (*fecho != '}') return r.erro("expected value");
    // This branch handles the brace itself instead of going through `ha_chave` and `fim_objeto`,
    // so it has to consume it and then match the earlier `abrir` with `fechar`.
    r.comer();
    r.fechar();
    return e;
  }

  static RJ<E> valor(const nlohmann::json& v) {
    if (v.is_string()) return por_nome(v.get_ref<const std::string&>());
    if (!v.is_object()) return erro_json(msg_tipo(achado(v), "string or map"));
    // Also protects the `begin()` calls below, which need an entry to exist; an empty object ends
    // here.
    if (v.size() != 1) return erro_json(msg_valor("map", "map with a single key"));
    auto e = por_nome(v.begin().key());
    if (!e) return e;
    if (!v.begin().value().is_null()) {
      return erro_json(msg_tipo(achado(v.begin().value()), "unit"));
    }
    return e;
  }

  static nlohmann::ordered_json escrever(E e) {
    for (const auto& [n, x] : Tabela::variantes) {
      if (x == e) return std::string(n);
    }
    // Reached when the table has no entry for the enumerator.
    return nullptr;
  }
};

template <class C>
RJ<typename C::Membro> ler_campo_texto(const C& campo, LeitorTexto& r) {
  if constexpr (std::is_same_v<typename C::Leitor, LeitorPadrao>) {
    return Valor<typename C::Membro>::texto(r);
  } else {
    // A custom reader works on a parsed value, so any well-formed JSON is taken in first and the
    // field's own rules are applied afterwards.
    auto bruto = r.ler_qualquer();
    if (!bruto) return std::unexpected(bruto.error());
    Resultado<typename C::Membro> x = campo.leitor(*bruto);
    // The custom reader cannot see the text, so its error takes the offset reached once the value
    // has been read.
    if (!x) return std::unexpected(ErroJson{x.error().mensagem(), r.indice()});
    return std::move(*x);
  }
}

template <class C>
RJ<typename C::Membro> ler_campo_valor(const C& campo, const nlohmann::json& v) {
  if constexpr (std::is_same_v<typename C::Leitor, LeitorPadrao>) {
    return Valor<typename C::Membro>::valor(v);
  } else {
    Resultado<typename C::Membro> x = campo.leitor(v);
    if (!x) return erro_json(x.error().mensagem());
    return std::move(*x);
  }
}

// Calls f(campo, indice) for each field in order; stops when f returns false.
template <class Tupla, class F>
constexpr void cada_campo(const Tupla& campos, F&& f) {
  std::apply(
      [&](const auto&... campo) {
        // The && fold runs left to right and stops at the first false, so a lambda's `return
        // false` acts as a break. `k` advances once per call and matches the field's place in the
        // table.
        std::size_t k = 0;
        (void)((f(campo, k++)) && ...);
      },
      campos);
}

template <Registro T>
struct Valor<T> {
  using Tabela = RegistroJson<T>;
  // The field count, taken from the table's type, sizes the `vistos` arrays and sets the longest
  // array form.
  static constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Tabela::campos)>>;

  static std::string esperado() { return fmt::format("struct {}", Tabela::nome); }
  static std::string esperado_lista() {
    return fmt::format("struct {} with {} element{}", Tabela::nome, N, N == 1 ? "" : "s");
  }

  // The first required field at or after position k of the array form.
  static std::optional<std::size_t> primeiro_exigido_desde(std::size_t k) {
    std::optional<std::size_t> achado_em;
    cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
      // `opcional` counts as required here, unlike in `ausente`, because leaving out a middle
      // element would shift those after it. With fields obrigatorio, padrao, opcional and k = 1,
      // the result is 2.
      if (i >= k && campo.presenca != Presenca::padrao) {
        achado_em = i;
        return false;
      }
      return true;
    });
    return achado_em;
  }

  // Looks only at `obrigatorio` fields; the others keep the defaults from `T{}`. When several are
  // missing, the first in table order is named.
  static std::optional<std::string> ausente(const std::array<bool, N>& vistos) {
    std::optional<std::string> m;
    cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
      if (!vistos[i] && campo.presenca == Presenca::obrigatorio) {
        m = msg_ausente(campo.chave);
        return false;
      }
      return true;
    });
    return m;
  }

  static RJ<T> texto(LeitorTexto& r) {
    auto c = r.espiar();
    if (c == '{') return objeto_texto(r);
    if (c == '[') return lista_texto(r);
    return r.tipo_invalido(esperado());
  }

  static RJ<T> objeto_texto(LeitorTexto& r) {
    if (auto a = r.abrir(); !a) return std::unexpected(a.error());
    // Value-initialised, so fields that never appear keep their member defaults.
    T registro{};
    std::array<bool, N> vistos{};
    bool primeiro = true;
    // Tries to close the object before fixing the error, so an error still without an offset takes
    // the position reached after that attempt. Faults from `ha_chave` or `ler_string` skip this
    // path.
    auto falhar = [&](ErroJson e) -> RJ<T> {
      r.tentar_fechar('}');
      return std::unexpected(r.fixar(std::move(e)));
    };
    for (;;) {
      auto ha = r.ha_chave(primeiro);
      if (!ha) return std::unexpected(ha.error());
      if (!*ha) break;
      auto chave = r.ler_string();
      if (!chave) return std::unexpected(chave.error());
      std::optional<ErroJson> falha_campo;
      bool conhecido = false;
      cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
        // Returning true moves on to the next field; after a match every path returns false and
        // ends the search.
        if (campo.chave != *chave) return true;
        conhecido = true;
        // Checked before the colon is read, so a repeated key fails whatever its value is and the
        // first value is not overwritten.
        if (vistos[i]) {
          falha_campo = ErroJson{msg_duplicado(campo.chave), std::nullopt};
          return false;
        }
        if (auto d = r.dois_pontos(); !d) {
          falha_campo = d.error();
          return false;
        }
        auto x = ler_campo_texto(campo, r);
        if (!x) {
          falha_campo = std::move(x.error());
          return false;
        }
        registro.*campo.membro = std::move(*x);
        vistos[i] = true;
        return false;
      });
      if (falha_campo) return falhar(std::move(*falha_campo));
      // Unknown keys are skipped and not recorded, so repeating one is no error. The colon is read
      // here because the lambda reads it only after a match.
      if (!conhecido) {
        if (auto d = r.dois_pontos(); !d) return std::unexpected(d.error());
        if (auto s = r.ignorar(); !s) return std::unexpected(s.error());
      }
    }
    if (auto f = r.fim_objeto(); !f) return std::unexpected(f.error());
    // Can only be decided once the object has ended, so the offset lies after its closing brace.
    if (auto m = ausente(vistos)) return std::unexpected(ErroJson{std::move(*m), r.indice()});
    return registro;
  }

  static RJ<T> lista_texto(LeitorTexto& r) {
    if (auto a = r.abrir(); !a) return std::unexpected(a.error());
    T registro{};
    bool primeiro = true;
    std::optional<ErroJson> falha;
    bool terminou = false;
    // The table drives the loop: each field asks for one element, so an element's position alone
    // decides where it goes.
    cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
      auto ha = r.ha_elemento(primeiro);
      if (!ha) {
        falha = ha.error();
        return false;
      }
      if (!*ha) {
        terminou = true;
        // The list ended early, which is fine if only `padrao` fields remain. The number reported
        // is the position of the first field still needed: [] for a record with its first field
        // required gives "invalid length 0".
        if (auto k = primeiro_exigido_desde(i)) {
          falha = ErroJson{msg_tamanho(*k, esperado_lista()), std::nullopt};
        }
        return false;
      }
      auto x = ler_campo_texto(campo, r);
      if (!x) {
        falha = std::move(x.error());
        return false;
      }
      registro.*campo.membro = std::move(*x);
      return true;
    });
    if (falha) {
      r.tentar_fechar(']');
      return std::unexpected(r.fixar(std::move(*falha)));
    }
    (void)terminou;
    // Once the fields are filled nobody asks for another element, so a surplus one is left for
    // `fim_lista` to meet.
    if (auto f = r.fim_lista(); !f) return std::unexpected(f.error());
    return registro;
  }

  static RJ<T> valor(const nlohmann::json& v) {
    if (v.is_object()) {
      T registro{};
      std::array<bool, N> vistos{};
      // Goes in the parsed object's key order, so with two bad fields the error names the one
      // whose key sorts first, not the first in the table.
      for (const auto& [chave, item] : v.items()) {
        std::optional<ErroJson> falha;
        cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
          // Keys without a field leave both `falha` and `vistos` untouched and are ignored. No
          // duplicate test is needed, since a parsed object holds each key once.
          if (campo.chave != chave) return true;
          auto x = ler_campo_valor(campo, item);
          if (!x) {
            falha = std::move(x.error());
          } else {
            registro.*campo.membro = std::move(*x);
            vistos[i] = true;
          }
          return false;
        });
        if (falha) return std::unexpected(std::move(*falha));
      }
      if (auto m = ausente(vistos)) return erro_json(std::move(*m));
      return registro;
    }
    if (v.is_array()) {
      T registro{};
      std::optional<ErroJson> falha;
      cada_campo(Tabela::campos, [&](const auto& campo, std::size_t i) {
        // Must precede `v[i]`: on a const array nlohmann does not check the index, and reading
        // past the end is undefined.
        if (i >= v.size()) {
          if (auto k = primeiro_exigido_desde(i)) {
            falha = ErroJson{msg_tamanho(*k, esperado_lista()), std::nullopt};
          }
          return false;
        }
        auto x = ler_campo_valor(campo, v[i]);
        if (!x) {
          falha = std::move(x.error());
          return false;
        }
        registro.*campo.membro = std::move(*x);
        return true;
      });
      if (falha) return std::unexpected(std::move(*falha));
      // Comes after the fields, so a bad element is reported ahead of a surplus one. Three
      // elements for two fields give "invalid length 3, expected fewer elements in array".
      if (v.size() > N) return erro_json(msg_tamanho(v.size(), "fewer elements in array"));
      return registro;
    }
    return erro_json(msg_tipo(achado(v), esperado()));
  }

  // Writes every field whatever its `Presenca`, defaults included, so the output is always the
  // object form with all keys in table order.
  static nlohmann::ordered_json escrever(const T& registro) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    cada_campo(Tabela::campos, [&](const auto& campo, std::size_t) {
      o[std::string(campo.chave)] = Valor<typename std::decay_t<decltype(campo)>::Membro>::escrever(
          registro.*campo.membro);
      return true;
    });
    return o;
  }
};

}  // namespace json

// Field constructors for the tables.
template <class R, class M>
constexpr json::Campo<R, M> obrigatorio(std::string_view chave, M R::*membro) {
  // `R` and `M` are deduced from the member pointer, and the empty braces build the `LeitorPadrao`
  // tag.
  return {chave, membro, json::Presenca::obrigatorio, {}};
}
template <class R, class M>
constexpr json::Campo<R, M> opcional(std::string_view chave, M R::*membro) {
  return {chave, membro, json::Presenca::opcional, {}};
}
// Such a field can be dropped from the array form only while no field of another kind follows it,
// so it belongs at the end of the table.
template <class R, class M>
constexpr json::Campo<R, M> padrao(std::string_view chave, M R::*membro) {
  return {chave, membro, json::Presenca::padrao, {}};
}
// With a reader of its own: `leitor(const nlohmann::json&)` gives
// Resultado<M>; the text flavour hands it the value already parsed.
template <class R, class M, class L>
constexpr json::Campo<R, M, L> obrigatorio(std::string_view chave, M R::*membro, L leitor) {
  // The reader is stored by value in a constexpr table, so it must be usable in a constant
  // expression, as a function pointer or a captureless lambda is.
  return {chave, membro, json::Presenca::obrigatorio, leitor};
}
template <class R, class M, class L>
constexpr json::Campo<R, M, L> opcional(std::string_view chave, M R::*membro, L leitor) {
  // A null written in the JSON is passed to `leitor` like any other value; only a key left out of
  // the object skips the call.
  return {chave, membro, json::Presenca::opcional, leitor};
}
template <class R, class M, class L>
constexpr json::Campo<R, M, L> padrao(std::string_view chave, M R::*membro, L leitor) {
  return {chave, membro, json::Presenca::padrao, leitor};
}

// Reads exactly one JSON value of type T from text: blanks may surround it,
// anything else after it is "trailing characters". Errors end with
// " at line L column C".
template <class T>
Resultado<T> ler_json(std::string_view texto) {
  json::LeitorTexto r(texto);
  auto x = json::Valor<T>::texto(r);
  if (x) {
    // Runs only after a successful read, so an error inside the value is not hidden by one about
    // what follows it.
    if (auto f = r.fim(); !f) x = std::unexpected(f.error());
  }
  // Last chance to give an offset to an error that has none, before `texto_do_erro` counts lines
  // in the same `texto`.
  if (!x) return falha(json::texto_do_erro(r.fixar(std::move(x.error())), texto));
  return std::move(*x);
}

// Reads a T from an already parsed value; errors carry no position.
template <class T>
Resultado<T> ler_json_valor(const nlohmann::json& valor) {
  auto x = json::Valor<T>::valor(valor);
  // Only the message is kept, because a parsed value has no text to point into.
  if (!x) return falha(std::move(x.error().mensagem));
  return std::move(*x);
}

}  // namespace base
