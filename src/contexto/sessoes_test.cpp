/*
 * Checks the court key rule, the session marks and the playbook lookup without starting a browser.
 * Most of the tests walk a table of cases and print the failing input. Playbooks are built as JSON
 * text and read by ler_playbook, so the lookup works on what the real reader yields.
 */
#include "src/contexto/sessoes.h"

#include <gtest/gtest.h>

#include "src/playbook/leitura.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;

TEST(ValidarChaveTribunal, SoLetrasDigitosHifenESublinhado) {
  const std::filesystem::path perfis = "/tmp/chrome-perfis";
  // The last key has exactly 20 characters, the longest accepted; the list below has one of 21.
  for (const std::string& codigo : std::vector<std::string>{"TJSP", "tj-sp", "TRF_3", "a", std::string(20, 'x')}) {
    auto r = validar_chave_tribunal(perfis, codigo);
    ASSERT_TRUE(r) << codigo;
    EXPECT_EQ(*r, perfis / codigo);
  }
  // The explicit length 5 keeps the bytes after the embedded NUL in the key. The à in TJSÃO is
  // encoded in bytes outside the ASCII ranges, so it is refused too.
  for (const std::string& codigo : std::vector<std::string>{"", std::string(21, 'x'), "TJ SP", "TJ/SP", "..", "TJ.SP", "TJSÃO",
                             std::string("TJ\0SP", 5)}) {
    auto r = validar_chave_tribunal(perfis, codigo);
    ASSERT_FALSE(r) << codigo;
    // The comparison covers the whole key, so the message must not stop at the NUL.
    EXPECT_EQ(r.error().mensagem(), "código de tribunal inválido para nome de pasta: " + codigo);
  }
}

TEST(TocarEntradaCache, TransicoesDasMarcas) {
  // Three distinct instants let each expectation tell an untouched mark (antes) from a rewritten
  // one (agora).
  const base::Instante t0{}, antes = t0 + 10s, agora = t0 + 99s;
  struct Caso {
    std::optional<base::Instante> confirmada;
    bool invalidar, confirmar;
    base::Instante ultimo_uso;
    std::optional<base::Instante> nova_confirmada;
  };
  const std::vector<Caso> casos = {
      {std::nullopt, false, true, agora, agora},  // success confirms and marks use together
      {antes, false, false, agora, antes},        // a failure keeps an earlier confirmation
      {antes, true, false, antes, std::nullopt},  // intervention withdraws it, use untouched
      {antes, true, true, antes, std::nullopt},
      {std::nullopt, false, false, agora, std::nullopt},
  };
  for (const auto& c : casos) {
    MapaSessoes sessoes;
    sessoes["TJSP"].ultimo_uso = antes;
    sessoes["TJSP"].sessao_confirmada = c.confirmada;
    tocar_entrada_cache(sessoes, "TJSP", c.invalidar, c.confirmar, agora);
    EXPECT_EQ(sessoes["TJSP"].ultimo_uso, c.ultimo_uso);
    EXPECT_EQ(sessoes["TJSP"].sessao_confirmada, c.nova_confirmada);
  }
  // Courts not in the map are left alone; nothing is added.
  MapaSessoes sessoes;
  sessoes["TJSP"].ultimo_uso = antes;
  // Keys compare byte for byte, so tjsp is another court than TJSP. Had either call used
  // operator[] on the map, the size below would have grown.
  tocar_entrada_cache(sessoes, "tjsp", false, true, agora);
  gravar_sessao_cache(sessoes, "TJRJ", "https://x");
  EXPECT_EQ(sessoes.size(), 1u);
  EXPECT_EQ(sessoes["TJSP"].ultimo_uso, antes);
  EXPECT_FALSE(sessoes["TJSP"].sessao_confirmada);

  gravar_sessao_cache(sessoes, "TJSP", "https://a");
  EXPECT_EQ(sessoes["TJSP"].url_sessao, "https://a");
  gravar_sessao_cache(sessoes, "TJSP", std::nullopt);
  EXPECT_FALSE(sessoes["TJSP"].url_sessao);
}

TEST(BuscarFluxoSessao, PrimeiroNavegarPreenchidoEPermitido) {
  const std::string regras = R"("interdicoes":{"nunca_url":["logout"]})";
  struct Caso {
    std::string fluxos;
    std::string interdicoes;
    std::optional<std::string> url;
  };
  const std::vector<Caso> casos = {
      {R"({"verificar_sessao":[{"acao":"esperar"},{"acao":"navegar","url":"{{base_url}}/painel"}]})",
       regras, "https://tj.jus.br/painel"},
      {R"({"verificar_sessao":[{"acao":"navegar"},{"acao":"navegar","url":"https://tj.jus.br/a"}]})",
       regras, std::nullopt},
      {R"({"verificar_sessao":[{"acao":"esperar","seletor":"#x"}]})", regras, std::nullopt},
      {R"({"abrir_processo":[{"acao":"navegar","url":"https://tj.jus.br/a"}]})", regras, std::nullopt},
      {R"({"verificar_sessao":[{"acao":"navegar","url":"https://tj.jus.br/logout"}]})", regras,
       std::nullopt},
      // A playbook without interdictions may not navigate at all.
      {R"({"verificar_sessao":[{"acao":"navegar","url":"https://tj.jus.br/a"}]})",
       R"("interdicoes":{})", std::nullopt},
      // The placeholder stays unfilled without base_url and is refused.
      {R"({"verificar_sessao":[{"acao":"navegar","url":"{{sem}}/painel"}]})", regras, std::nullopt},
  };
  const VariaveisProcesso variaveis = {{"base_url", "https://tj.jus.br"}, {"cnj", "1"}};
  for (const auto& c : casos) {
    auto pb = ler_playbook(R"({"tribunal":"T","versao":1,"fluxos":)" + c.fluxos + "," +
                           c.interdicoes + "}");
    // Every playbook here must be readable, so that an empty answer below comes from the lookup
    // and not from a refused file.
    ASSERT_TRUE(pb) << pb.error().mensagem();
    EXPECT_EQ(buscar_fluxo_sessao(*pb, variaveis), c.url) << c.fluxos;
  }
}

TEST(VariaveisProcesso, SoTextosDoPayload) {
  struct Caso {
    nlohmann::json payload;
    VariaveisProcesso esperado;
  };
  // A number or a null gives no variable, and outro is dropped because only two names are looked
  // up. The array holds the text numero_cnj but is no object, so it gives an empty map, as does a
  // null payload.
  const std::vector<Caso> casos = {
      {{{"numero_cnj", "0001-2"}, {"base_url", "https://x"}, {"outro", "y"}},
       {{"cnj", "0001-2"}, {"base_url", "https://x"}}},
      {{{"numero_cnj", 12345}, {"base_url", nullptr}}, {}},
      {nlohmann::json::array({"numero_cnj", "1"}), {}},
      {nullptr, {}},
  };
  for (const auto& c : casos) {
    JobRemoto job;
    job.payload = c.payload;
    EXPECT_EQ(variaveis_processo(job), c.esperado) << c.payload.dump();
  }
}

}  // namespace
}  // namespace lexoria
