// litmus against drive-webdav, suite by suite, compared both ways with the
// checked-in list of tests expected to pass and to fail. A test that starts
// passing fails this check as surely as one that starts failing: the list is
// updated on purpose, with the reason for each expected failure.

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/webdav_clientes/servidor_webdav.h"

namespace drive_core::clientes {
namespace {

namespace fs = std::filesystem;

struct Esperado {
  std::string desfecho;  // pass, fail or skip
  std::string motivo;
};

// "suite number name" → expected outcome, from lines
// "suite number name outcome [-- reason]".
std::map<std::string, Esperado> ler_esperados() {
  std::map<std::string, Esperado> esperados;
  std::ifstream arquivo(LITMUS_EXPECTED);
  std::string linha;
  while (std::getline(arquivo, linha)) {
    if (linha.empty() || linha[0] == '#') continue;
    std::string motivo;
    if (auto corte = linha.find(" -- "); corte != std::string::npos) {
      motivo = linha.substr(corte + 4);
      linha.resize(corte);
    }
    std::istringstream campos(linha);
    std::string suite, numero, nome, desfecho;
    campos >> suite >> numero >> nome >> desfecho;
    esperados[suite + " " + numero + " " + nome] = {desfecho, motivo};
  }
  return esperados;
}

std::string ler_arquivo(const fs::path& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names come from the suite's debug.log ("Running test N: name"), outcomes
// from its standard output, in the same order.
std::vector<std::pair<std::string, std::string>> rodar_suite(const std::string& url,
                                                             const std::string& suite,
                                                             const fs::path& pasta) {
  fs::create_directories(pasta);
  base::OpcoesProcesso opcoes;
  opcoes.diretorio = pasta;
  opcoes.ambiente = {{"TESTS", suite}};
  opcoes.limite = std::chrono::seconds(180);
  auto saida = base::executar({"litmus", url + "/"}, opcoes);
  EXPECT_TRUE(saida) << (saida ? "" : saida.error().mensagem());
  if (!saida) return {};

  std::vector<std::string> nomes;
  std::string log = ler_arquivo(pasta / "debug.log");
  std::regex inicio(R"(\*\*\*\*\*\*\* Running test (\d+): (\S+) \*)");
  for (std::sregex_iterator it(log.begin(), log.end(), inicio), fim; it != fim; ++it)
    nomes.push_back((*it)[1].str() + " " + (*it)[2].str());

  std::vector<std::string> desfechos;
  std::string texto = "\n" + saida->saida;
  std::regex resultado(R"([\r\n][ \t]*(?:\d+\.[ \t]+\S+|\.+)[ \t]+(pass|FAIL|SKIPPED))");
  for (std::sregex_iterator it(texto.begin(), texto.end(), resultado), fim; it != fim; ++it) {
    std::string palavra = (*it)[1].str();
    desfechos.push_back(palavra == "pass" ? "pass" : palavra == "FAIL" ? "fail" : "skip");
  }
  EXPECT_EQ(nomes.size(), desfechos.size()) << suite << " output:\n" << saida->saida;
  std::vector<std::pair<std::string, std::string>> lista;
  for (std::size_t i = 0; i < std::min(nomes.size(), desfechos.size()); ++i)
    lista.emplace_back(suite + " " + nomes[i], desfechos[i]);
  return lista;
}

TEST(Litmus, OutcomesMatchTheExpectedList) {
  PastaTemporaria pasta;
  auto servidor = ServidorWebdav::iniciar(pasta.caminho() / "drive");
  ASSERT_TRUE(servidor) << servidor.error().mensagem();

  auto esperados = ler_esperados();
  ASSERT_FALSE(esperados.empty()) << "no expected list at " << LITMUS_EXPECTED;
  for (const auto& [chave, esperado] : esperados) {
    if (esperado.desfecho == "fail")
      EXPECT_FALSE(esperado.motivo.empty()) << chave << ": an expected failure needs its reason";
  }

  std::map<std::string, std::string> obtidos;
  for (std::string suite : {"basic", "copymove", "props", "locks", "http"}) {
    for (auto& [chave, desfecho] : rodar_suite((*servidor)->url(), suite, pasta.caminho() / suite))
      obtidos[chave] = desfecho;
  }

  std::string diferencas;
  for (const auto& [chave, desfecho] : obtidos) {
    auto it = esperados.find(chave);
    if (it == esperados.end())
      diferencas += fmt::format("  {} {} (not in the list)\n", chave, desfecho);
    else if (it->second.desfecho != desfecho)
      diferencas += fmt::format("  {} {} (expected {})\n", chave, desfecho, it->second.desfecho);
  }
  for (const auto& [chave, esperado] : esperados) {
    if (!obtidos.contains(chave))
      diferencas += fmt::format("  {} did not run (expected {})\n", chave, esperado.desfecho);
  }
  EXPECT_TRUE(diferencas.empty()) << "litmus differs from " << LITMUS_EXPECTED << ":\n"
                                  << diferencas;
}

}  // namespace
}  // namespace drive_core::clientes
