// PIDS_CHROME and the orphan clean-up, over the platform's listing and kill.
#include "src/navegador/processos.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/texto.h"
#include "src/playbook/texto.h"

namespace lexoria {
namespace {

// One entry of the registry. The identity can be empty, so code that compares it must allow for
// that.
struct Registrado {
  std::uint32_t pid;
  IdentidadeProcesso identidade;
};

// PIDS_CHROME, with the identity of each process read when it was
// registered, so a later kill can tell it from a stranger reusing its id.
std::mutex mutex_pids;
// Guarded by mutex_pids. The same pid can appear twice, since registering does not look for an
// earlier entry; forgetting a pid removes all of its entries.
std::vector<Registrado> pids_chrome;

// The platform in use. A replaced one is kept alive (tests swap it while
// a kill may still hold a reference to the previous one), and so is the
// list, on purpose: a kill still running on the blocking pool at exit must
// not find its platform destroyed by a static destructor.
std::mutex mutex_plataforma;
// Guarded by mutex_plataforma. The last element is the one in use.
std::vector<std::shared_ptr<PlataformaProcessos>>& plataformas =
    *new std::vector<std::shared_ptr<PlataformaProcessos>>();

// Folds A to Z only, leaving other bytes as they are. Texts of different lengths compare unequal,
// because std::equal is given both ends.
bool igual_ascii_sem_caixa(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return baixa(x) == baixa(y);
  });
}

}  // namespace

// Creates the Linux platform on first use. The reference outlives the lock because elements are
// never removed, and growing the vector moves the shared pointers, not the platforms they own.
PlataformaProcessos& plataforma_processos() {
  std::lock_guard trava(mutex_plataforma);
  if (plataformas.empty()) plataformas.push_back(criar_plataforma_linux());
  return *plataformas.back();
}

// A null argument puts a new Linux platform in use. Code already holding a reference goes on with
// the earlier one.
void definir_plataforma_processos(std::shared_ptr<PlataformaProcessos> plataforma) {
  std::lock_guard trava(mutex_plataforma);
  plataformas.push_back(plataforma ? std::move(plataforma)
                                   : std::shared_ptr<PlataformaProcessos>(criar_plataforma_linux()));
}

void registrar_pid(std::uint32_t pid) {
  // Read before mutex_pids is taken, so the platform is not called with the registry locked.
  IdentidadeProcesso identidade = plataforma_processos().identidade(pid);
  std::lock_guard trava(mutex_pids);
  pids_chrome.push_back({pid, identidade});
}

void esquecer_pid(std::uint32_t pid) {
  std::lock_guard trava(mutex_pids);
  std::erase_if(pids_chrome, [pid](const Registrado& r) { return r.pid == pid; });
}

std::vector<std::uint32_t> pids_registrados() {
  std::lock_guard trava(mutex_pids);
  std::vector<std::uint32_t> pids;
  for (const auto& r : pids_chrome) pids.push_back(r.pid);
  return pids;
}

void matar_chromes_registrados() {
  std::vector<Registrado> todos;
  {
    // The list is emptied under the lock and the kills run outside it, so other threads can still
    // register or forget pids meanwhile, and a second call does not repeat these kills.
    std::lock_guard trava(mutex_pids);
    todos.swap(pids_chrome);
  }
  for (const auto& r : todos) plataforma_processos().matar_arvore(r.pid, r.identidade);
}

void matar_arvore(std::uint32_t pid) { plataforma_processos().matar_arvore(pid, std::nullopt); }

void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) {
  plataforma_processos().matar_arvore(pid, identidade);
}

std::optional<std::string> listar_processos() { return plataforma_processos().listar_processos(); }

// The profile must be followed by the end of the line, a quote or a space. With profile /d/tj1,
// "--user-data-dir=/d/tj10" leaves "0" after the match and is passed over, and the search goes on
// for a later occurrence.
bool tem_user_data_dir(std::string_view linha, std::string_view perfil) {
  const std::string agulha = fmt::format("--user-data-dir={}", perfil);
  std::size_t pos = 0;
  while ((pos = linha.find(agulha, pos)) != std::string_view::npos) {
    const std::string_view depois = linha.substr(pos + agulha.size());
    if (depois.empty() || depois.front() == '"') return true;
    // A whole code point is decoded because a Unicode space can take several bytes.
    const auto ponto = base::decodificar_ponto(depois);
    if (ponto.valido && base::e_espaco_unicode(ponto.ponto)) return true;
    pos += agulha.size();
  }
  return false;
}

// Expects pid, image name and command line separated by tabs; further tabs belong to the command.
// With ignorar_caixa only the command is lower-cased here, so the caller must pass perfil already
// lower-cased, as pids_do_perfil does.
std::optional<std::uint32_t> casar_linha_processo(std::string_view linha,
                                                  std::string_view perfil, bool ignorar_caixa) {
  const auto tab1 = linha.find('\t');
  std::string_view campo_id = base::aparar(linha.substr(0, tab1));
  // std::from_chars does not accept a leading plus sign.
  if (campo_id.starts_with('+')) campo_id.remove_prefix(1);
  if (campo_id.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [fim, ec] = std::from_chars(campo_id.data(), campo_id.data() + campo_id.size(), pid);
  // The whole field must be a number that fits 32 bits: "12a" stops early and 4294967296 is out of
  // range, so both are refused.
  if (ec != std::errc() || fim != campo_id.data() + campo_id.size()) return std::nullopt;
  // Must come before the substr below: npos + 1 wraps to 0 and would read the whole line again as
  // the name.
  if (tab1 == std::string_view::npos) return std::nullopt;

  const std::string_view resto = linha.substr(tab1 + 1);
  const auto tab2 = resto.find('\t');
  if (!igual_ascii_sem_caixa(base::aparar(resto.substr(0, tab2)), "chrome.exe")) return std::nullopt;
  if (tab2 == std::string_view::npos) return std::nullopt;

  const std::string_view comando = resto.substr(tab2 + 1);
  const std::string minusculo = ignorar_caixa ? minusculas(comando) : std::string();
  if (!tem_user_data_dir(ignorar_caixa ? std::string_view(minusculo) : comando, perfil)) {
    return std::nullopt;
  }
  return pid;
}

std::vector<std::uint32_t> pids_do_perfil(std::string_view perfil, std::string_view listagem,
                                          bool ignorar_caixa) {
  const std::string alvo = ignorar_caixa ? minusculas(perfil) : std::string(perfil);
  std::vector<std::uint32_t> pids;
  while (!listagem.empty()) {
    const auto nl = listagem.find('\n');
    std::string_view linha = listagem.substr(0, nl);
    listagem = nl == std::string_view::npos ? std::string_view() : listagem.substr(nl + 1);
    if (linha.ends_with('\r')) linha.remove_suffix(1);
    if (auto pid = casar_linha_processo(linha, alvo, ignorar_caixa)) pids.push_back(*pid);
  }
  return pids;
}

// True means a process held the profile and a later listing no longer shows it, or could not be
// obtained. False means the first listing failed, nothing matched, or a match remained after ten
// checks 200 ms apart. Blocking.
bool derrubar_chrome_orfao(const std::filesystem::path& perfil) {
  const std::string alvo = base::decodificar_utf8_com_perdas(perfil.string());
  auto& plataforma = plataforma_processos();
  const bool ignorar_caixa = !plataforma.caminhos_diferenciam_caixa();
  auto listagem = plataforma.listar_processos();
  if (!listagem) return false;
  const auto pids = pids_do_perfil(alvo, *listagem, ignorar_caixa);
  if (pids.empty()) return false;
  std::vector<IdentidadeProcesso> identidades;
  // All identities are read before the first kill: taking down one tree may end others in the
  // list, and an id reused by then would yield a stranger's identity.
  for (auto pid : pids) identidades.push_back(plataforma.identidade(pid));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("Chrome órfão (PID {}) segurando {}; derrubando para reabrir", pids[i], alvo)
                     .c_str());
    // Without its identity the id may name another process by now.
    if (identidades[i]) plataforma.matar_arvore(pids[i], identidades[i]);
    esquecer_pid(pids[i]);
  }
  for (int vez = 0; vez < 10; ++vez) {
    auto nova = plataforma.listar_processos();
    if (!nova) return true;
    if (pids_do_perfil(alvo, *nova, ignorar_caixa).empty()) return true;
    plataforma.esperar_ms(200);
  }
  return false;
}

}  // namespace lexoria
