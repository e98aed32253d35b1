// The JSON reader over text and over parsed values: syntax messages with
// their positions, the record rules, and the writer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_writer.h"

namespace {

enum class Cor { azul, verde_claro };

// Has a field for each way of declaring one: required, optional, read by its own rule, and plain
// with an initial value. Those initial values are part of the tests, since porta and cor keep them
// when the JSON leaves them out.
struct Item {
  std::string nome;
  std::uint32_t quantidade = 0;
  std::optional<std::int64_t> saldo;
  std::optional<std::string> codigo;  // read by its own rule
  std::uint16_t porta = 8080;
  Cor cor = Cor::azul;
  bool operator==(const Item&) const = default;
};

struct Lote {
  std::optional<Item> item;
  bool operator==(const Lote&) const = default;
};

// Any number becomes its text; other kinds leave the code absent.
struct LerCodigo {
  // Gets the raw JSON value, so it can accept several kinds. A number goes through dump(), which
  // makes 42 the text "42"; other kinds return a successful result holding nothing, so true or [1]
  // is no error.
  base::Resultado<std::optional<std::string>> operator()(const nlohmann::json& v) const {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::optional<std::string>();
  }
};

}  // namespace

// Stands outside the unnamed namespace because a template can be specialised only in a namespace
// that encloses it. The unknown variant message expected below names the variants in this same
// order.
template <>
struct base::EnumeracaoJson<Cor> {
  static constexpr std::array variantes = {
      std::pair{std::string_view("azul"), Cor::azul},
      std::pair{std::string_view("verde_claro"), Cor::verde_claro},
  };
};

// The order of the fields is part of what is tested: a record given as a list takes its elements
// in this order, and the writer puts out its keys in it. In list form a padrao field may be
// missing but an opcional one may not: ["a",1,null] passes over codigo, at position 3, and fails
// at porta with length 4.
template <>
struct base::RegistroJson<Item> {
  static constexpr std::string_view nome = "Item";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("nome", &Item::nome),
      base::obrigatorio("quantidade", &Item::quantidade),
      base::opcional("saldo", &Item::saldo),
      base::padrao("codigo", &Item::codigo, LerCodigo{}),
      base::opcional("porta", &Item::porta),
      base::padrao("cor", &Item::cor),
  };
};

template <>
struct base::RegistroJson<Lote> {
  static constexpr std::string_view nome = "Lote";
  static constexpr auto campos = std::tuple{base::opcional("item", &Lote::item)};
};

namespace {

// Success gives "ok", so good and bad inputs can share one table of strings. Reading into Item
// lets record faults show as well as syntax faults.
std::string erro_texto(std::string_view texto) {
  auto r = base::ler_json<Item>(texto);
  return r ? "ok" : r.error().mensagem();
}

// Reads into a plain JSON value, so no record rule can fail first and the message comes from the
// syntax alone.
std::string erro_qualquer(std::string_view texto) {
  auto r = base::ler_json<nlohmann::json>(texto);
  return r ? "ok" : r.error().mensagem();
}

TEST(LeitorJsonTexto, MensagensDeSintaxe) {
  // An object counts as a level of depth too: {"a": takes 5 bytes and opens the first, so the
  // 128th container is the 127th '[', at column 5 + 127 = 132. A second surrogate escape is read
  // whole before it is judged, so the one with 00e9 fails at column 1 + 6 + 6 = 13.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // A leading surrogate wants "\\u" next; the byte that is not is read first.
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\uD800\\u00e9\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u1G", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& [texto, esperado] : casos) {
    EXPECT_EQ(erro_qualquer(texto), esperado) << texto;
  }
}

TEST(LeitorJsonTexto, ValoresQuaisquer) {
  // The list under the first "a" is parsed and then replaced by null, so the same list is read
  // again on its own below to check its contents. The blanks around the object cover the four
  // kinds the reader skips.
  auto v = base::ler_json<nlohmann::json>(
      " {\"a\": [1, -2, 1.5, -0, 18446744073709551616, \"\\u00e7\\ud83d\\ude00\"], \"a\": null,"
      " \"b\": {\"c\": true}} \r\n\t");
  ASSERT_TRUE(v) << v.error().mensagem();
  EXPECT_TRUE((*v)["a"].is_null());  // a repeated key keeps the later value
  EXPECT_EQ((*v)["b"]["c"], true);
  auto lista = base::ler_json<nlohmann::json>("[1, -2, 1.5, -0, 18446744073709551616, \"\\u00e7\\ud83d\\ude00\"]");
  ASSERT_TRUE(lista);
  // The kind of number follows its text: 1 is unsigned, -2 is signed, -0 is a float since an
  // integer would lose the sign, and 18446744073709551616 is 2^64, one more than uint64 can hold.
  EXPECT_TRUE((*lista)[0].is_number_unsigned());
  EXPECT_TRUE((*lista)[1].is_number_integer());
  EXPECT_TRUE((*lista)[3].is_number_float());
  EXPECT_TRUE((*lista)[4].is_number_float());
  // U+00E7 takes two bytes in UTF-8, and the pair D83D DE00 joins into U+1F600, which takes four.
  EXPECT_EQ((*lista)[5], "\xc3\xa7\xf0\x9f\x98\x80");
}

TEST(LeitorJsonTexto, ValoresDesconhecidosSaltados) {
  // Unknown keys are skipped, however deep, but their syntax still counts.
  std::string fundo = std::string(1000, '[') + std::string(1000, ']');
  // A thousand levels would break the limit of 127 if they were read as a value; skipping counts
  // no depth, so the record is still read through to its last key.
  EXPECT_EQ(erro_texto("{\"x\":" + fundo + ",\"nome\":\"a\",\"quantidade\":1,\"porta\":1}"), "ok");
  EXPECT_EQ(erro_texto("{\"x\":{\"y\":[1,2,{\"z\":nul}]}}"), "expected ident at line 1 column 24");
  EXPECT_EQ(erro_texto("{\"x\":[1,]}"), "trailing comma at line 1 column 9");
  EXPECT_EQ(erro_texto("{\"x\":{\"y\" 1}}"), "expected `:` at line 1 column 11");
}

// Checks the record rules in two ways: straight from the text, where errors carry a position, and
// from an already parsed value, where they carry none.
TEST(LeitorJsonRegistro, RegrasNoTextoENoValor) {
  struct Caso {
    std::string json;
    std::string texto;  // error of the text flavour, or "ok"
    // A "-" skips the second check, for input that does not parse or where parsing hides the
    // fault: of a key given twice, the parsed value holds just the last.
    std::string valor;  // error of the parsed-value flavour, or "ok"
  };
  // The two ways can differ. With nome given as null and then "b", the text reader stops at the
  // null, in column 12, while the parsed value holds "b" and fails later for want of quantidade. A
  // list of seven stops the text reader at the 3 in column 27, but the parsed value knows its
  // length and reports 7.
  const std::vector<Caso> casos = {
      {R"({"nome":"a","quantidade":1,"porta":2})", "ok", "ok"},
      {R"({})", "missing field `nome` at line 1 column 2", "missing field `nome`"},
      {R"({"quantidade":1})", "missing field `nome` at line 1 column 16", "missing field `nome`"},
      {R"({"nome":"a"})", "missing field `quantidade` at line 1 column 12", "missing field `quantidade`"},
      {R"({"nome":null,"nome":"b"})", "invalid type: null, expected a string at line 1 column 12", "missing field `quantidade`"},
      // A key given twice fails even when the first value was null.
      {R"({"nome":"a","quantidade":1,"saldo":null, "saldo" :2})", "duplicate field `saldo` at line 1 column 49", "-"},
      {R"({"nome":1})", "invalid type: integer `1`, expected a string at line 1 column 9", "invalid type: integer `1`, expected a string"},
      {R"({"nome":"a","quantidade":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 35", "invalid value: integer `4294967296`, expected u32"},
      {R"({"nome":"a","quantidade":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27", "invalid value: integer `-1`, expected u32"},
      {R"({"nome":"a","quantidade":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 28", "invalid type: floating point `1.5`, expected u32"},
      {R"({"nome":"a","quantidade":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 28", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"nome":"a","quantidade":1e-7})", "invalid type: floating point `1e-7`, expected u32 at line 1 column 29", "invalid type: floating point `1e-7`, expected u32"},
      {R"({"nome":"a","quantidade":1000000000000000.0})", "invalid type: floating point `1000000000000000.0`, expected u32 at line 1 column 43", "invalid type: floating point `1000000000000000.0`, expected u32"},
      {R"({"nome":"a","quantidade":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 28", "invalid type: floating point `3.0`, expected u32"},
      {R"({"nome":"a","quantidade":1,"saldo":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"nome":"a","quantidade":1,"porta":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 40", "invalid value: integer `65536`, expected u16"},
      {R"({"nome":"a","quantidade":1,"cor":"Azul"})", "unknown variant `Azul`, expected `azul` or `verde_claro` at line 1 column 39", "unknown variant `Azul`, expected `azul` or `verde_claro`"},
      {R"({"nome":"a","quantidade":1,"cor":null})", "expected value at line 1 column 34", "invalid type: null, expected string or map"},
      {R"({"nome":"a","quantidade":1,"cor":{}})", "expected value at line 1 column 35", "invalid value: map, expected map with a single key"},
      {R"({"nome":"a","quantidade":1,"cor":{"azul":null,"x":1}})", "expected value at line 1 column 45", "invalid value: map, expected map with a single key"},
      {R"({"nome":"a","quantidade":1,"cor":{"azul":1}})", "invalid type: integer `1`, expected unit at line 1 column 42", "invalid type: integer `1`, expected unit"},
      {R"({"nome":"a","quantidade":1,"porta":1,"cor":{"verde_claro":null}})", "ok", "ok"},
      {R"({"nome":"a","quantidade":1,"porta":null})", "invalid type: null, expected u16 at line 1 column 39", "invalid type: null, expected u16"},
      {R"(["a",1,null,null,7])", "ok", "ok"},
      {R"(["a",1])", "invalid length 2, expected struct Item with 6 elements at line 1 column 7", "invalid length 2, expected struct Item with 6 elements"},
      {R"(["a",1,null])", "invalid length 4, expected struct Item with 6 elements at line 1 column 12", "invalid length 4, expected struct Item with 6 elements"},
      {R"([])", "invalid length 0, expected struct Item with 6 elements at line 1 column 2", "invalid length 0, expected struct Item with 6 elements"},
      {R"(["a",1,null,null,7,"azul",3])", "trailing characters at line 1 column 27", "invalid length 7, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3", "invalid type: string \"x\", expected struct Item"},
      {R"({"nome":"a","quantidade":1,"porta":1,"x":[}])", "expected value at line 1 column 43", "-"},
      // The record fault is met before the later syntax fault.
      {R"({"nome":"a","quantidade":-5,)", "invalid value: integer `-5`, expected u32 at line 1 column 27", "-"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(erro_texto(c.json), c.texto) << c.json;
    // Must come before the parse, which throws on malformed text and would end the test there.
    if (c.valor == "-") continue;
    auto parsed = nlohmann::json::parse(c.json);
    auto r = base::ler_json_valor<Item>(parsed);
    EXPECT_EQ(r ? "ok" : r.error().mensagem(), c.valor) << c.json;
  }
}

TEST(LeitorJsonRegistro, LeitorProprioEPadroes) {
  // An empty expectation means that the read succeeds with codigo absent, not that it fails.
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":42})", "42"},
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":-4.5})", "-4.5"},
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":"x"})", "x"},
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":true})", std::nullopt},
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":[1]})", std::nullopt},
      {R"({"nome":"a","quantidade":1,"porta":1,"codigo":null})", std::nullopt},
  };
  for (const auto& [json, codigo] : casos) {
    auto t = base::ler_json<Item>(json);
    ASSERT_TRUE(t) << json << ": " << t.error().mensagem();
    EXPECT_EQ(t->codigo, codigo) << json;
    auto v = base::ler_json_valor<Item>(nlohmann::json::parse(json));
    ASSERT_TRUE(v) << json;
    EXPECT_EQ(v->codigo, codigo) << json;
  }
  // The keys come in the opposite order to the declaration, which an object allows, and the four
  // fields that are not required are left out.
  auto sem = base::ler_json<Item>(R"({"quantidade":1,"nome":"a"})");
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->porta, 8080);  // an optional field left out keeps its default
  EXPECT_EQ(sem->cor, Cor::azul);
}

TEST(LeitorJsonRegistro, ListaDeUmElemento) {
  // An opcional field may be left out of an object, but a list must have a place for it: [] fails,
  // while [null] fills the place with an empty item.
  auto r = base::ler_json<Lote>("[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "invalid length 0, expected struct Lote with 1 element at line 1 column 2");
  auto nulo = base::ler_json<Lote>("[null]");
  ASSERT_TRUE(nulo);
  EXPECT_FALSE(nulo->item);
}

TEST(EscritorJson, OrdemDeDeclaracaoENulos) {
  // The fields not named here keep their initial values, so the expected text shows 8080 and azul,
  // with the absent optionals written as null instead of left out.
  Item item{.nome = "a\"b", .quantidade = 3};
  EXPECT_EQ(base::escrever_json(item),
            R"({"nome":"a\"b","quantidade":3,"saldo":null,"codigo":null,"porta":8080,"cor":"azul"})");
  // saldo, codigo and cor now differ from their initial values, so losing one on the way out or
  // back would make the comparison fail. The "9" returns unchanged because LerCodigo takes strings
  // as they are.
  item.saldo = -7;
  item.codigo = "9";
  item.cor = Cor::verde_claro;
  auto lido = base::ler_json<Item>(base::escrever_json(item));
  ASSERT_TRUE(lido);
  EXPECT_EQ(*lido, item);

  // A std::map with string keys iterates by byte value, so the capital B (0x42) comes before a
  // (0x61).
  std::map<std::string, int> mapa{{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(base::escrever_json(mapa), R"({"B":3,"a":2,"b":1})");

  // Bytes that are not UTF-8 are replaced, not thrown.
  nlohmann::json v = std::string("ok\xff");
  // The stray 0xFF comes out as U+FFFD, which is EF BF BD in UTF-8. A plain dump() with its
  // default settings would throw on it.
  EXPECT_EQ(base::escrever_json(v), "\"ok\xef\xbf\xbd\"");

  // ordered_json keeps the order of insertion, so z stays ahead of a; nlohmann::json would sort
  // them.
  nlohmann::ordered_json conf;
  conf["z"] = 1;
  conf["a"] = true;
  EXPECT_EQ(base::escrever_json_bonito(conf), "{\n  \"z\": 1,\n  \"a\": true\n}");

  // Floats in their shortest form, as in the error texts.
  nlohmann::ordered_json numeros;
  // The 7 is an integer and is written bare, while 3.0 keeps its .0, so the text still tells the
  // two kinds apart.
  numeros["x"] = nlohmann::ordered_json::array({1e-7, 1e15, 1.5, 3.0, -0.25, 7});
  numeros["vazio"] = nlohmann::ordered_json::array();
  EXPECT_EQ(base::escrever_json(numeros), R"({"x":[1e-7,1000000000000000.0,1.5,3.0,-0.25,7],"vazio":[]})");
  EXPECT_EQ(base::escrever_json_bonito(numeros),
            "{\n  \"x\": [\n    1e-7,\n    1000000000000000.0,\n    1.5,\n    3.0,\n    -0.25,\n    7\n  ],"
            "\n  \"vazio\": []\n}");
}

TEST(EscritorJson, DecimalMaisCurtoQueReleOMesmoDouble) {
  // Several cases sit on either side of a change of form: 1e15 is written out but 1e16 takes an
  // exponent, and 0.001 is written out but 1e-7 is not. 5e-324 and 1.7976931348623157e308 are the
  // smallest and largest positive doubles.
  const std::pair<double, std::string_view> casos[] = {
      {1.0, "1.0"},           {0.1, "0.1"},         {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},     {100.0, "100.0"},
      {1234.5, "1234.5"},     {0.001, "0.001"},      {0.0125, "0.0125"},
      {-0.0, "-0.0"},         {0.0, "0.0"},         {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},     {123456789012345680.0, "1.2345678901234568e17"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [valor, esperado] : casos) {
    const std::string texto = base::json::decimal_curto(valor);
    EXPECT_EQ(texto, esperado);
    // Exact equality is meant, since the text must lead back to the same double. As -0.0 == 0.0
    // holds, the sign of zero is checked by the text comparison alone.
    EXPECT_EQ(std::strtod(texto.c_str(), nullptr), valor) << texto;
  }
}

}  // namespace
