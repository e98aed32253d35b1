#include "src/app/nome_computador.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace lexoria::app {
namespace {

TEST(NomeDoComputador, PrimeiraVariavelDefinidaEValida) {
  using Ambiente = std::map<std::string, std::string>;
  struct Caso {
    Ambiente ambiente;
    std::string esperado;
  };
  const Caso casos[] = {
      {{{"COMPUTERNAME", "ESCRITORIO-1"}, {"HOSTNAME", "h"}, {"HOST", "x"}}, "ESCRITORIO-1"},
      {{{"HOSTNAME", ""}, {"HOST", "nome"}}, ""},  // set but empty still counts
      {{{"HOST", "só-host"}}, "só-host"},
      {{{"COMPUTERNAME", "inv\xff"}, {"HOSTNAME", "valido"}}, "valido"},
      {{}, "PC"},
  };
  for (const auto& c : casos) {
    auto ler = [&](const char* nome) -> const char* {
      auto it = c.ambiente.find(nome);
      return it == c.ambiente.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(nome_do_computador(ler), c.esperado);
  }
}

}  // namespace
}  // namespace lexoria::app
