/*
 * Checks the order in which sources of the computer's name are tried, with injected readers first
 * and then with the real host name.
 */
#include "src/app/nome_computador.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace lexoria::app {
namespace {

TEST(NomeDoComputador, HostDoSistemaSenaoPrimeiraVariavelDefinidaEValida) {
  using Ambiente = std::map<std::string, std::string>;
  struct Caso {
    std::optional<std::string> host;
    Ambiente ambiente;
    std::string esperado;
  };
  // The byte 0xff cannot occur in UTF-8, so the "inv\xff" rows show an invalid value being passed
  // over for the next source.
  const Caso casos[] = {
      {"escritorio-ana", {{"COMPUTERNAME", "ESCRITORIO-1"}, {"HOST", "0.0.0.0"}}, "escritorio-ana"},
      {"", {{"HOST", "nome"}}, "nome"},
      {"inv\xff", {{"HOST", "nome"}}, "nome"},
      {std::nullopt, {{"COMPUTERNAME", "ESCRITORIO-1"}, {"HOSTNAME", "h"}, {"HOST", "x"}}, "ESCRITORIO-1"},
      {std::nullopt, {{"HOSTNAME", ""}, {"HOST", "nome"}}, ""},  // set but empty still counts
      {std::nullopt, {{"HOST", "só-host"}}, "só-host"},
      {std::nullopt, {{"COMPUTERNAME", "inv\xff"}, {"HOSTNAME", "valido"}}, "valido"},
      {std::nullopt, {}, "PC"},
  };
  for (const auto& c : casos) {
    // Null stands for an unset variable and "" for one set to nothing. The pointer refers into
    // `c.ambiente`, which outlives the call.
    auto ler = [&](const char* nome) -> const char* {
      auto it = c.ambiente.find(nome);
      return it == c.ambiente.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(nome_do_computador(ler, [&] { return c.host; }), c.esperado);
  }
}

TEST(NomeDoComputador, SemVariaveisDaONomeDoHost) {
  auto nenhuma = [](const char*) -> const char* { return nullptr; };
  const auto host = nome_do_host();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(nome_do_computador(nenhuma), *host);
  // Tells the host name apart from the last fallback, which would otherwise hide a failed lookup.
  EXPECT_NE(*host, "PC");
}

}  // namespace
}  // namespace lexoria::app
