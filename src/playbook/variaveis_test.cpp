/*
 * Checks placeholder filling with a table of inputs over one fixed map, then with a value that
 * itself looks like a placeholder, and finally with an empty map.
 */
#include "src/playbook/variaveis.h"

#include <gtest/gtest.h>

#include <string>

namespace lexoria {
namespace {

TEST(PreencherVariaveis, Tabela) {
  const VariaveisProcesso vars = {
      {"cnj", "0001234-56.2024.8.26.0100"},
      {"base_url", "https://esaj.tj.jus.br"},
  };
  struct Caso {
    const char* entrada;
    const char* esperado;
  };
  // Brace pairs do not nest. "{{{{cnj}}}}" gives the name "{{cnj", which is unknown, so the text
  // up to the first "}}" is copied and the last "}}" follows as plain tail.
  const Caso casos[] = {
      {"", ""},
      {"sem marcadores", "sem marcadores"},
      {"{{cnj}}", "0001234-56.2024.8.26.0100"},
      {"{{base_url}}/processo?n={{cnj}}&x=1",
       "https://esaj.tj.jus.br/processo?n=0001234-56.2024.8.26.0100&x=1"},
      {"{{ cnj }}", "{{ cnj }}"},
      {"{{CNJ}}", "{{CNJ}}"},
      {"{{}}", "{{}}"},
      {"{{desconhecido}}-{{cnj}}", "{{desconhecido}}-0001234-56.2024.8.26.0100"},
      {"{{{cnj}}", "{{{cnj}}"},
      {"{{cnj}}}", "0001234-56.2024.8.26.0100}"},
      {"}}{{cnj}}{{", "}}0001234-56.2024.8.26.0100{{"},
      {"a {{cnj sem fim", "a {{cnj sem fim"},
      {"{{a{{cnj}}", "{{a{{cnj}}"},
      {"{{{{cnj}}}}", "{{{{cnj}}}}"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(preencher_variaveis(caso.entrada, vars), caso.esperado)
        << caso.entrada;
  }
}

TEST(PreencherVariaveis, ValorEInseridoSemSerRelido) {
  const VariaveisProcesso vars = {
      {"cnj", "{{base_url}}"},
      {"base_url", "https://x"},
      {"", "vazio"},
  };
  // The braces brought in by the first value stay literal, while the same placeholder written in
  // the input is still replaced.
  EXPECT_EQ(preencher_variaveis("{{cnj}}/{{base_url}}", vars),
            "{{base_url}}/https://x");
  // The empty name is a name like any other.
  EXPECT_EQ(preencher_variaveis("[{{}}]", vars), "[vazio]");
}

TEST(PreencherVariaveis, MapaVazioMantemTudo) {
  const std::string texto = "{{base_url}}/p/{{cnj}}?q={{}}";
  // Here even "{{}}" stays, because the empty name is not in the map.
  EXPECT_EQ(preencher_variaveis(texto, {}), texto);
}

}  // namespace
}  // namespace lexoria
