#include "src/app/plataforma_usuario.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lexoria::app {
namespace {

namespace fs = std::filesystem;

class PastaTemporaria {
 public:
  PastaTemporaria() {
    char modelo[] = "/tmp/lexoria-app-XXXXXX";
    caminho_ = mkdtemp(modelo);
  }
  ~PastaTemporaria() {
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  const fs::path& caminho() const { return caminho_; }

 private:
  fs::path caminho_;
};

std::string ler(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(InicioComSistema, LigarGravaAEntradaEDesligarARemove) {
  PastaTemporaria t;
  const auto arquivo = t.caminho() / "autostart" / "br.com.lexoria.helper.desktop";
  ASSERT_TRUE(ajustar_entrada_inicio(t.caminho(), "br.com.lexoria.helper", "/opt/lexoria/lexoria-helper", true));
  EXPECT_EQ(ler(arquivo),
            "[Desktop Entry]\nType=Application\nName=Lexoria Helper\nExec=\"/opt/lexoria/lexoria-helper\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Again: replaced, and no temporary file left beside it.
  ASSERT_TRUE(ajustar_entrada_inicio(t.caminho(), "br.com.lexoria.helper", "/opt/outro", true));
  EXPECT_NE(ler(arquivo).find("Exec=\"/opt/outro\"\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.caminho() / "autostart"), fs::directory_iterator()), 1);

  ASSERT_TRUE(ajustar_entrada_inicio(t.caminho(), "br.com.lexoria.helper", "/opt/outro", false));
  EXPECT_FALSE(fs::exists(arquivo));
  EXPECT_TRUE(ajustar_entrada_inicio(t.caminho(), "br.com.lexoria.helper", "/opt/outro", false));
}

TEST(InicioComSistema, CaminhoComCaracteresEspeciaisFicaEntreAspasEEscapado) {
  struct Caso {
    const char* caminho;
    const char* exec;
  };
  for (auto [caminho, exec] : {Caso{"/home/ana maria/bin/lexoria", R"(Exec="/home/ana maria/bin/lexoria")"},
                               Caso{"/x/$HOME/a\"b", R"(Exec="/x/\\$HOME/a\\"b")"},
                               Caso{"/x/100%/a\\b`c", R"(Exec="/x/100%%/a\\\\b\\`c")"}}) {
    auto e = entrada_inicio_com_sistema(caminho);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->find(std::string(exec) + "\n"), std::string::npos) << *e;
  }
  EXPECT_FALSE(entrada_inicio_com_sistema("/x/a\nb").has_value());
}

TEST(TravaInstancia, SoUmProcessoSeguraATrava) {
  PastaTemporaria t;
  const auto arquivo = t.caminho() / "sub" / "instancia.lock";
  auto primeira = TravaInstancia::tentar(arquivo);
  ASSERT_TRUE(primeira.has_value());
  ASSERT_TRUE(primeira->has_value());
  EXPECT_EQ(fs::status(arquivo.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // flock is per open file: a child process stands in for the second copy.
  auto tentar_em_outro_processo = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      auto r = TravaInstancia::tentar(arquivo);
      _exit(!r ? 2 : r->has_value() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(tentar_em_outro_processo(), 1);
  primeira->reset();
  EXPECT_EQ(tentar_em_outro_processo(), 0);
}

TEST(Abridor, SoHttpEHttpsVaoAoNavegador) {
  for (auto bom : {"https://app.lexoria.com.br/admin/configuracoes/agent-devices", "http://127.0.0.1:8080/x",
                   "HTTPS://exemplo.com.br"}) {
    EXPECT_TRUE(url_para_navegador(bom).has_value()) << bom;
  }
  for (auto ruim : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "lexoria://app/index.html",
                    "https://", "https:///caminho", "https://a b", "https://a\nb", "", "/admin",
                    "smb://servidor/pasta"}) {
    EXPECT_FALSE(url_para_navegador(ruim).has_value()) << ruim;
  }
}

}  // namespace
}  // namespace lexoria::app
