// Placeholder bodies so that dependants link while the driver is written.
#include "src/navegador/chrome.h"
#include "src/navegador/freio.h"
#include "src/navegador/processos.h"

namespace lexoria {
namespace {
// Gives the driver's functions fixed answers, so callers get a defined result without a browser
// being started. Operations that would report a result fail with the one error built here, while
// lookups and lists come back empty. The exceptions are Aba's comando and assinar, which pass
// their arguments on to the connection, and SessaoChrome's move, which transfers its members.
base::Erro ainda_nao() { return base::Erro("driver ainda não disponível"); }
}  // namespace

Tarefa<base::Resultado<std::shared_ptr<ConexaoDevtools>>> ConexaoDevtools::conectar(
    std::string, OpcoesConexao) {
  // The co_return is what makes this a coroutine; the failure travels inside the result and isn't
  // thrown.
  co_return std::unexpected(ainda_nao());
}
// comando and assinar use the connection without a null check, so a tab must be built with a real
// one.
Aba::Aba(std::shared_ptr<ConexaoDevtools> c, std::string a, std::string s)
    : conexao_(std::move(c)), id_alvo_(std::move(a)), id_sessao_(std::move(s)) {}
Tarefa<base::Resultado<Json>> Aba::comando(std::string m, Json p) {
  // Adds the tab's session id, so the command is addressed to this tab and not to the connection
  // as a whole.
  co_return co_await conexao_->comando(std::move(m), std::move(p), id_sessao_);
}
// Not a coroutine: the subscription is returned directly, bound to the same session id.
std::shared_ptr<Assinatura> Aba::assinar(std::vector<std::string> m) {
  return conexao_->assinar(std::move(m), id_sessao_);
}
Tarefa<base::Resultado<void>> Aba::navegar(std::string) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<Elemento>> Aba::buscar_elemento(std::string) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<void>> Aba::clicar(const Elemento&) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<void>> Aba::focar(const Elemento&) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<void>> Aba::inserir_texto(std::string) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<Json>> Aba::avaliar(std::string) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<Json>> Aba::chamar_funcao(const Elemento&, std::string, Json) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<std::string>> Aba::adicionar_script_novo_documento(std::string) { co_return std::unexpected(ainda_nao()); }
std::optional<std::filesystem::path> procurar_navegador_no_path() { return std::nullopt; }
Tarefa<base::Resultado<std::unique_ptr<Navegador>>> Navegador::lancar(ConfigNavegador) { co_return std::unexpected(ainda_nao()); }

const std::string SCRIPT_GANCHO_BEARER;
// encerrar runs first, while the old members are still in place. The id is taken with exchange
// because a moved-from optional keeps its value; without it both sessions would hold the same id.
SessaoChrome& SessaoChrome::operator=(SessaoChrome&& o) { encerrar(); navegador = std::move(o.navegador); aba = std::move(o.aba); tarefa_conexao = std::move(o.tarefa_conexao); tarefa_freio = std::move(o.tarefa_freio); pid = std::exchange(o.pid, std::nullopt); return *this; }
SessaoChrome::~SessaoChrome() { encerrar(); }
// Called by the destructor and by the move assignment, so anything added here runs in both and
// must cope with a session that is empty or already moved from.
void SessaoChrome::encerrar() {}
std::optional<std::filesystem::path> localizar_chrome() { return std::nullopt; }
std::vector<std::string> argumentos_chrome() { return {}; }
Tarefa<base::Resultado<SessaoChrome>> subir_chrome(std::filesystem::path) { co_return std::unexpected(ainda_nao()); }
void definir_ganchos_teste_chrome(std::optional<GanchosTesteChrome>) {}
ConfigNavegador configuracao_chrome(const std::filesystem::path&) { return {}; }

Tarefa<void> tarefa_conexao_chrome(std::shared_ptr<ConexaoDevtools>) { co_return; }
// The null subscription does no harm to tarefa_freio_de_rede below, which ends without touching
// its arguments.
std::shared_ptr<Assinatura> assinar_freio(const Aba&) { return nullptr; }
Tarefa<void> tarefa_freio_de_rede(std::shared_ptr<Aba>, std::shared_ptr<Assinatura>) { co_return; }
// An empty array, not a null value, so code that walks the patterns still gets a list.
Json padroes_freio(const std::vector<std::string>&) { return Json::array(); }
// Both overloads report failure, so a caller that checks the result doesn't take the network for
// restricted.
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba&, const Interdicoes&) { co_return std::unexpected(ainda_nao()); }
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba&, const std::vector<std::string>&) { co_return std::unexpected(ainda_nao()); }

// Nothing is stored, which agrees with pids_registrados returning an empty list below.
void registrar_pid(std::uint32_t) {}
void esquecer_pid(std::uint32_t) {}
std::vector<std::uint32_t> pids_registrados() { return {}; }
void matar_chromes_registrados() {}
void matar_arvore(std::uint32_t) {}
// None is the answer for a failed listing, which differs from a listing without processes.
std::optional<std::string> listar_processos() { return std::nullopt; }
std::vector<std::uint32_t> pids_do_perfil(std::string_view, std::string_view) { return {}; }
std::optional<std::uint32_t> casar_linha_processo(std::string_view, std::string_view) { return std::nullopt; }
bool tem_user_data_dir(std::string_view, std::string_view) { return false; }
// False tells the caller that no orphan was brought down.
bool derrubar_chrome_orfao(const std::filesystem::path&) { return false; }
}  // namespace lexoria
