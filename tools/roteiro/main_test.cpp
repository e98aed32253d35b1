// The playbook runner as a program, in headless Chromium against the court
// portal stand-in.
#include <fstream>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/processo.h"
#include "src/navegador/chromium_test_support.h"
#include "tests/support/portal_tribunal.h"

namespace {

using Json = nlohmann::json;
using lexoria::teste::PortalTribunalLocal;

// Runs the roteiro program as a child process against a local court portal and checks its exit
// status together with the JSON it prints. SetUp needs Chromium and starts the portal, rodar()
// builds the command line and returns both results, and this function finds a playbook by file
// name. Runs within one test share the portal and the profile folder.
std::string roteiro(const std::string& nome) { return std::string(ROTEIROS_TESTE) + "/" + nome; }

class Roteiro : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lexoria::teste::chromium_disponivel()) {
      // CI installs chromium: there a missing browser is a failure.
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << "chromium não instalado";
      }
      GTEST_SKIP() << "chromium não instalado";
    }
    auto p = PortalTribunalLocal::iniciar();
    ASSERT_TRUE(p) << p.error().mensagem();
    portal = std::move(*p);
  }

  // Exit status and the ResultadoJob printed.
  std::pair<int, Json> rodar(std::vector<std::string> argumentos) {
    std::vector<std::string> argv = {ROTEIRO_PROGRAMA, "--portal", portal->origem(), "--perfis",
                                     perfis.caminho().string(), "--chrome-arg", "--headless=new",
                                     "--chrome-arg", "--disable-gpu"};
    // The program takes one switch per --chrome-arg, so each of the portal's switches gets a flag
    // of its own.
    for (const auto& a : portal->argumentos_chrome()) {
      argv.push_back("--chrome-arg");
      argv.push_back(a);
    }
    argv.insert(argv.end(), argumentos.begin(), argumentos.end());
    auto saida = base::executar(argv);
    if (!saida) {
      ADD_FAILURE() << saida.error().mensagem();
      return {-1, Json()};
    }
    // A process without an exit code gives -1, which matches none of the statuses 0, 1 and 2.
    // Parsing does not throw: empty or invalid output becomes a discarded value.
    return {saida->estado.codigo.value_or(-1), Json::parse(saida->saida, nullptr, false)};
  }

  std::unique_ptr<PortalTribunalLocal> portal;
  lexoria::teste::PastaTemporaria perfis{"lexoria-roteiro-teste"};
};

TEST_F(Roteiro, PlaybookMaisCnjOuJobComESemPlaybook) {
  auto [status, resultado] = rodar({"--playbook", roteiro("portal_tribunal.json"), "--cnj",
                                    portal->processo().numero});
  EXPECT_EQ(status, 0) << resultado.dump();
  EXPECT_EQ(resultado["ok"], true);
  EXPECT_EQ(resultado["metricas"]["pecas_baixadas"], 2);

  // A job without a carried playbook fetches the one given; its data goes unchecked.
  const auto arquivo = perfis.caminho() / "job.json";
  std::ofstream(arquivo) << Json{{"id", 9}, {"tipo", "consulta"}, {"tribunal_codigo", "TJLX"},
                                 {"payload", {{"numero_cnj", portal->processo().numero}}}}
                                .dump();
  std::tie(status, resultado) =
      rodar({"--job", arquivo.string(), "--playbook", roteiro("portal_tribunal.json")});
  EXPECT_EQ(status, 0) << resultado.dump();
  EXPECT_EQ(resultado["resultado"]["capa_vara"], Json::array({"1ª Vara Cível"}));

  // With no playbook from either source, the court's fetch gets a 404. The job fails with status
  // 1, but its result is still printed as JSON.
  std::tie(status, resultado) = rodar({"--job", arquivo.string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(resultado["erro"], R"(sem playbook para TJLX: HTTP 404 — {"message":"playbook não encontrado"})");
}

TEST_F(Roteiro, UsoErrado) {
  // In order: a number without a playbook, an unreadable playbook, an unknown option, and an
  // option without its value. The last works because rodar() puts these arguments at the end. Each
  // stops before the browser starts and leaves standard output empty.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--cnj", "1"}, {"--playbook", "/nao/existe.json", "--cnj", "1"}, {"--outra", "x"},
           {"--job"}}) {
    auto [status, resultado] = rodar(args);
    EXPECT_EQ(status, 2) << args[0];
    EXPECT_TRUE(resultado.is_discarded());
  }
}

}  // namespace
