/*
 * Checks the selector wait, the short duration format and the click probe against a fake tab,
 * without a browser. The wait tests go through EsperaVirtual, which runs esperar_seletor on a
 * virtual clock, so elapsed times and query counts can be compared exactly. The probe tests set up
 * elements or a broken answer on the fake tab, run sondar_clique and compare the outcome as text.
 */
#include "src/motor/sondas.h"

#include <gtest/gtest.h>

#include "src/motor/aba_falsa_test_support.h"
#include "base/tempo_virtual.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;
using teste::AbaFalsa;
using teste::ElementoFalso;

// Runs one wait in virtual time; `antes` may start other tasks on the
// same clock first.
struct EsperaVirtual {
  base::TempoVirtual tempo;
  boost::asio::io_context io;
  std::optional<base::Resultado<void>> resultado;
  std::chrono::steady_clock::duration decorrido{};

  void rodar(std::shared_ptr<AbaFalsa> aba, std::string seletor,
             std::chrono::milliseconds limite) {
    // The fake tab sleeps on the same virtual clock as the wait, so its delays and the deadline
    // are measured on one time line.
    aba->dormidor = &tempo;
    boost::asio::co_spawn(
        io,
        [&, aba, seletor, limite]() -> Tarefa<void> {
          resultado = co_await esperar_seletor(aba, seletor, limite, tempo, tempo);
        },
        boost::asio::detached);
    ASSERT_TRUE(tempo.rodar_ate(io, [&] { return resultado.has_value(); }));
    // Read before the extra 5 s below, which would otherwise be counted as part of the wait.
    decorrido = tempo.decorrido();
    // Let the abandoned poll and any query in flight finish, so no sleep
    // outlives the context it would wake.
    tempo.rodar_por(io, 5s);
  }
};

TEST(EsperarSeletor, AchaNaPrimeiraConsultaDepoisDeAparecer) {
  auto aba = std::make_shared<AbaFalsa>();
  EsperaVirtual espera;
  // Nothing runs until rodar drives the context, so this task and the wait both start at virtual
  // time 0.
  boost::asio::co_spawn(
      espera.io,
      [&]() -> Tarefa<void> {
        co_await espera.tempo.dormir(600ms);
        aba->elementos["#lista"] = {{"x"}};
      },
      boost::asio::detached);
  espera.rodar(aba, "#lista", 10s);
  EXPECT_TRUE(espera.resultado->has_value());
  // Queries at 0, 250, 500 and 750 ms: the first after the element appeared wins.
  EXPECT_EQ(espera.decorrido, 750ms);
  EXPECT_EQ(aba->buscas, 4);
}

TEST(EsperarSeletor, FalhaComOTextoDoLimite) {
  struct Caso {
    std::chrono::milliseconds limite;
    std::string texto;
    int buscas;
  };
  // With polls every 250 ms, a 600 ms limit sees queries at 0, 250 and 500 ms; 1400 ms sees six,
  // the last at 1250 ms.
  const std::vector<Caso> casos = {
      {600ms, "seletor #nunca não apareceu em 600ms", 3},
      {1400ms, "seletor #nunca não apareceu em 1.4s", 6},
      // A limit of 0 fails at the first look at the deadline, before any query.
      {0ms, "seletor #nunca não apareceu em 0ns", 0},
  };
  // A new tab and clock per case start the query count and the elapsed time at zero again.
  for (const auto& c : casos) {
    auto aba = std::make_shared<AbaFalsa>();
    EsperaVirtual espera;
    espera.rodar(aba, "#nunca", c.limite);
    ASSERT_FALSE(espera.resultado->has_value());
    EXPECT_EQ(espera.resultado->error().mensagem(), c.texto);
    EXPECT_EQ(espera.decorrido, c.limite);
    EXPECT_EQ(aba->buscas, c.buscas);
  }
}

TEST(EsperarSeletor, NaoAguardaAConsultaPresaNoPrazo) {
  auto aba = std::make_shared<AbaFalsa>();
  aba->demora_busca = 1500ms;
  EsperaVirtual espera;
  espera.rodar(aba, "#x", 200ms);
  EXPECT_FALSE(espera.resultado->has_value());
  // Done at the deadline, long before the 1.5 s query could answer.
  EXPECT_EQ(espera.decorrido, 200ms);
  // Still 1 after the extra 5 s: when the query returns at 1.5 s, the abandoned poll finds parar
  // set and ends without asking again.
  EXPECT_EQ(aba->buscas, 1);
}

TEST(DuracaoCurta, FormaCurta) {
  // The fraction is padded to three digits before its trailing zeros go: 1050 ms gives "050" and
  // then "05", so it reads 1.05s and not 1.5s.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> casos = {
      {10000ms, "10s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ms, "0ns"},
      {1ms, "1ms"},     {1050ms, "1.05s"}, {2001ms, "2.001s"}, {60000ms, "60s"},
  };
  for (const auto& [d, texto] : casos) EXPECT_EQ(duracao_curta(d), texto);
}

TEST(SondarClique, ValoresVaoComoLiteraisEORotuloDecideARegra) {
  // A selector that would break out of a spliced string stays one value.
  const std::string seletor = "a[title=\"x\"]'); alert(1); ('";
  auto aba = std::make_shared<AbaFalsa>();
  // An empty label inside a POST form: together with so_leitura this is what gets the click
  // refused, not the rule in nunca_clicar.
  aba->elementos[seletor] = {{"", true}};
  Interdicoes r;
  r.nunca_clicar = {"#a\"b"};
  r.so_leitura = true;
  auto saida = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
    co_return co_await sondar_clique(*aba, seletor, 0, r);
  });
  EXPECT_EQ(teste::descrever(saida),
            "Interdicao suspeito: elemento sem texto em formulário POST");
  ASSERT_EQ(aba->scripts.size(), 1u);
  // The quote inside the rule must survive the trip into the script and back as one array entry.
  EXPECT_EQ(teste::valor_no_script(aba->scripts[0], "nuncaClicar"), Json::array({"#a\"b"}));
}

TEST(SondarClique, JulgaOQueOCliqueAtingeDeFato) {
  Interdicoes regras;
  regras.nunca_texto = {"Protocolar"};
  regras.nunca_url = {"peticionar"};
  regras.so_leitura = true;
  // A description of the covering element in the probe's own format. The empty casou list says no
  // rule matched; without the key, alvo_da_resposta would count every nunca_clicar rule as
  // matched.
  const Json capa_protocolar = {{"texto", "Protocolar"}, {"form_post", false}, {"casou", Json::array()},
                                {"acima", Json::array()}, {"destinos", Json::array()}};
  const Json capa_muda = {{"texto", ""}, {"form_post", false}, {"casou", Json::array()},
                          {"acima", Json::array()}, {"destinos", Json::array()}};
  struct Caso {
    const char* nome;
    ElementoFalso elemento;
    std::string esperado;
  };
  // The address cases show that nunca_url ignores case and sees through percent-encoding, as %69
  // is the letter i. The mute cover breaks no rule itself, yet the click is refused because it
  // would land there. A null atingido is not an object, so the verdict on the element stands.
  const std::vector<Caso> casos = {
      {"ícone dentro de um botão interditado", {.texto = "", .acima = {"Protocolar"}},
       "Interdicao nunca_texto: Protocolar"},
      {"ícone mudo dentro de um botão com rótulo", {.texto = "", .acima = {"", "Ver"}}, "ok"},
      {"controle interditado mais acima", {.texto = "Ver", .acima = {"Ver", "Protocolar tudo"}},
       "Interdicao nunca_texto: Protocolar"},
      {"link interditado", {.texto = "Abrir", .destinos = {"https://t.jus.br/Peticionar?x=1"}},
       "Interdicao nunca_url: peticionar"},
      {"formulário interditado", {.texto = "Enviar", .destinos = {"https://t.jus.br/", "https://t.jus.br/pet%69cionar"}},
       "Interdicao nunca_url: peticionar"},
      {"link de script não é endereço", {.texto = "Abrir", .destinos = {"javascript:void(0)", "https://t.jus.br/#"}},
       "ok"},
      {"coberto por um botão interditado", {.texto = "Ver", .atingido = capa_protocolar},
       "Interdicao nunca_texto: Protocolar"},
      {"coberto por outro elemento", {.texto = "Ver", .atingido = capa_muda},
       "Interdicao suspeito: elemento sem rótulo legível"},
      {"fora da vista", {.texto = "Ver", .atingido = nullptr}, "ok"},
  };
  for (const auto& c : casos) {
    auto aba = std::make_shared<AbaFalsa>();
    aba->elementos["#alvo"] = {c.elemento};
    auto saida = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
      co_return co_await sondar_clique(*aba, "#alvo", 0, regras);
    });
    EXPECT_EQ(teste::descrever(saida), c.esperado) << c.nome;
  }
}

// Answers every script with a JSON string, so sondar_clique stops at its object check before any
// rule is consulted.
struct AbaTorta : AbaFalsa {
  Tarefa<base::Resultado<Json>> avaliar(std::string) override { co_return Json("texto"); }
};

TEST(SondarClique, RespostaIlegivelEErro) {
  // A probe answering something other than an object cannot vouch for the element.
  AbaTorta torta;
  const Interdicoes r{.nunca_url = {"x"}};
  const std::string seletor = "a";
  auto saida = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
    co_return co_await sondar_clique(torta, seletor, 0, r);
  });
  // The inner quotes come from literal_js, which prints the answer as JSON.
  EXPECT_EQ(teste::descrever(saida), "Erro resposta inesperada da sonda de clique: \"texto\"");
}

}  // namespace
}  // namespace lexoria
