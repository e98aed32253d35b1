#pragma once
// One Chrome per court: finding the executable, starting it on the court's
// profile folder and preparing the court tab.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/erro.h"
#include "src/navegador/devtools.h"
#include "src/navegador/tarefa_destacada.h"

namespace lexoria {

// The national judiciary platform's domain; the bearer hook only runs on it
// and its sub-domains.
inline constexpr std::string_view DOMINIO_PDPJ = "pdpj.jus.br";

// The page script that records the bearer header the national platform's own
// page sends through XMLHttpRequest (window.__lexoriaBearer).
extern const std::string SCRIPT_GANCHO_BEARER;

// One running Chrome of one court. Move-only; destroying it kills the
// started process tree when `pid` still holds a value (see ~SessaoChrome).
struct SessaoChrome {
  std::unique_ptr<Navegador> navegador;
  std::shared_ptr<Aba> aba;
  TarefaDestacada tarefa_conexao;
  TarefaDestacada tarefa_freio;
  std::optional<std::uint32_t> pid;

  SessaoChrome() = default;

  // False once the DevTools connection has ended: its Chrome has been killed
  // by then (see Navegador), and the owner drops the session and starts a
  // new one.
  bool viva() const;
  // A moved-from session holds no pid, so its destruction kills nothing.
  SessaoChrome(SessaoChrome&& outra) noexcept;
  SessaoChrome& operator=(SessaoChrome&& outra);
  ~SessaoChrome();

 private:
  void encerrar();
};

// The first existing chrome.exe under PROGRAMFILES, PROGRAMFILES(X86),
// LOCALAPPDATA (each joined with Google/Chrome/Application/chrome.exe).
std::optional<std::filesystem::path> localizar_chrome();

// The extra switch names, in order.
std::vector<std::string> argumentos_chrome();

// Starts the court's Chrome on `perfil` and prepares its tab. Errors carry
// the texts the job runner prefixes.
Tarefa<base::Resultado<SessaoChrome>> subir_chrome(std::filesystem::path perfil);

// Test hook: extra switches (headless, resolver rules) and limits for every
// later start. Production never calls it.
struct GanchosTesteChrome {
  std::vector<std::string> argumentos_extras;
  std::optional<std::filesystem::path> executavel;
  std::optional<std::size_t> maximo_mensagem;
};
void definir_ganchos_teste_chrome(std::optional<GanchosTesteChrome> ganchos);

// Turns the profile's page preloading off ("net.network_prediction_options"
// 2 in Default/Preferences), keeping every other preference: speculation
// rules would otherwise fetch and prerender pages from the browser itself,
// out of reach of the request interception. Must run while no Chrome holds
// the profile.
base::Resultado<void> desligar_precarregamento(const std::filesystem::path& perfil);

// The configuration `subir_chrome` launches with (without test hooks).
ConfigNavegador configuracao_chrome(const std::filesystem::path& perfil);

}  // namespace lexoria
