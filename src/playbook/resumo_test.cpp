#include "src/playbook/resumo.h"

#include <gtest/gtest.h>

#include <string>

namespace lexoria {
namespace {

Passo passo(Acao acao, std::optional<std::string> seletor,
            std::optional<std::string> url) {
  Passo p;
  p.acao = acao;
  p.seletor = std::move(seletor);
  p.url = std::move(url);
  return p;
}

TEST(ResumoPasso, AlvoEscolhido) {
  struct Caso {
    Passo passo;
    std::string esperado;
  };
  const Caso casos[] = {
      {passo(Acao::clicar, "#enviar", "https://x"), "Clicar:#enviar"},
      {passo(Acao::navegar, std::nullopt, "https://tj.jus.br/{{cnj}}"),
       "Navegar:https://tj.jus.br/{{cnj}}"},
      {passo(Acao::esperar, std::nullopt, std::nullopt), "Esperar:-"},
      // An empty selector is present and wins over the URL.
      {passo(Acao::digitar, "", "https://x"), "Digitar:"},
      {passo(Acao::extrair, "table", std::nullopt), "Extrair:table"},
      {passo(Acao::baixar, "a.pdf", std::nullopt), "Baixar:a.pdf"},
      {passo(Acao::pdpj, std::nullopt, std::nullopt), "Pdpj:-"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(resumo_passo(caso.passo), caso.esperado);
  }
}

TEST(ResumoPasso, CortadoEm120BytesNumLimiteDeCaractere) {
  const std::string prefixo = "Clicar:";  // 7 bytes
  struct Caso {
    std::string seletor;
    std::string esperado;
  };
  const std::string x112(112, 'x');  // 7 + 112 = 119 bytes
  const Caso casos[] = {
      // Exactly 120 bytes: whole.
      {x112 + "y", prefixo + x112 + "y"},
      // 121 bytes, a two-byte character at bytes 119-120: cut before it.
      {x112 + "é", prefixo + x112},
      // A three-byte character spanning byte 120.
      {std::string(111, 'x') + "€z", prefixo + std::string(111, 'x')},
      // Far too long, ending exactly on a boundary.
      {std::string(113, 'x') + "ãããã", prefixo + std::string(113, 'x')},
  };
  for (const Caso& caso : casos) {
    const std::string resumo =
        resumo_passo(passo(Acao::clicar, caso.seletor, std::nullopt));
    EXPECT_EQ(resumo, caso.esperado) << caso.seletor;
    EXPECT_LE(resumo.size(), 120u);
  }
}

}  // namespace
}  // namespace lexoria
