/*
 * Runs a real keyring for tests, apart from the user's own: a private D-Bus daemon and a
 * gnome-keyring-daemon that keep their files in a temporary folder. Startup goes in a fixed order:
 * write the bus configuration, start the bus, read its address, export it to this process, start
 * the keyring and poll until its default collection is unlocked. The keyring can then be stopped,
 * locked and restarted on the same data, while the bus stays up until the destructor runs.
 */
#include "src/plataforma/secret_service_test_support.h"

#include <libsecret/secret.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/arvore_processos.h"

namespace lexoria::plataforma::teste {

namespace {

using namespace std::chrono_literals;

// Placed between single quotes in a shell command, so it must not contain one. It has to be the
// same at each start, or the collection created by the first would not open again.
constexpr const char* SENHA = "senha-do-chaveiro-de-teste";

bool servico_no_barramento() {
  GError* erro = nullptr;
  // This is the shared session connection of the process; the unref further down gives back only
  // our reference to it.
  GDBusConnection* conexao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
  if (!conexao) {
    g_clear_error(&erro);
    return false;
  }
  // Asks the bus itself whether the name has an owner, which does not try to start the service.
  // The wait is limited to 2 seconds.
  GVariant* resposta = g_dbus_connection_call_sync(
      conexao, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &erro);
  g_object_unref(conexao);
  g_clear_error(&erro);
  if (!resposta) return false;
  gboolean tem = FALSE;
  g_variant_get(resposta, "(b)", &tem);
  g_variant_unref(resposta);
  return tem;
}

// An unlocked default collection on the Secret Service of our bus.
bool chaveiro_pronto() {
  // Checked first so that libsecret is not asked to open a service that is not on the bus yet.
  if (!servico_no_barramento()) return false;
  GError* erro = nullptr;
  SecretService* svc = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &erro);
  if (!svc) {
    g_clear_error(&erro);
    return false;
  }
  SecretCollection* colecao = secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &erro);
  g_clear_error(&erro);
  // The collection is null both on an error and when no default exists yet; either way the keyring
  // is not ready.
  const bool pronto = colecao && !secret_collection_get_locked(colecao);
  if (colecao) g_object_unref(colecao);
  g_object_unref(svc);
  return pronto;
}

}  // namespace

bool em_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts: an unset variable or "1" gives false.
  return ci && std::string_view(ci) == "true";
}

base::Resultado<std::unique_ptr<ChaveiroDeTeste>> ChaveiroDeTeste::iniciar() {
  // Owned from the start: on an early return the destructor stops whatever was already running and
  // removes the folder.
  std::unique_ptr<ChaveiroDeTeste> c(new ChaveiroDeTeste());
  std::string modelo = (std::filesystem::temp_directory_path() / "lexoria-chaveiro-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, hence the mutable string.
  if (!::mkdtemp(modelo.data())) return base::falha("mkdtemp falhou");
  c->pasta_ = modelo;
  std::filesystem::create_directories(c->pasta_ / "run");
  std::filesystem::permissions(c->pasta_ / "run", std::filesystem::perms::owner_all);
  {
    // The inner scope closes the stream, so the configuration is fully on disk before the daemon
    // reads it.
    std::ofstream conf(c->pasta_ / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type>\n"
         << "<listen>unix:dir=" << (c->pasta_ / "run").string() << "</listen>\n"
         << "<auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n";
  }
  // The address goes to stderr, the one stream that is piped. With --nofork the daemon stays our
  // direct child, so its pid is the one to kill later.
  auto barramento = base::ProcessoFilho::iniciar(
      {"dbus-daemon", "--config-file=" + (c->pasta_ / "bus.conf").string(), "--nofork",
       "--nopidfile", "--print-address=2"},
      base::DestinoSaida::descartar, base::DestinoSaida::tubo);
  if (!barramento) return std::unexpected(barramento.error().com_contexto("dbus-daemon"));
  c->barramento_.emplace(std::move(*barramento));
  // The socket name under `run` is chosen by the daemon, so the address must be read back. Other
  // lines on stderr are skipped; the 5 seconds apply to each line, not to the whole loop.
  for (;;) {
    auto linha = c->barramento_->ler_linha_erros(5000ms);
    if (!linha || !*linha) return base::falha("dbus-daemon não informou o endereço");
    if ((*linha)->starts_with("unix:")) {
      c->endereco_ = **linha;
      break;
    }
  }
  // Nobody reads the pipe from here on, and a full one would block the daemon.
  c->barramento_->drenar_em_segundo_plano();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", c->endereco_.c_str(), 1);
  // Must follow the export of the address: the readiness check connects from this process and
  // finds the bus through that variable.
  if (auto r = c->iniciar_chaveiro(); !r) return std::unexpected(std::move(r.error()));
  return c;
}

base::Resultado<void> ChaveiroDeTeste::iniciar_chaveiro() {
  // The daemon reads the password from stdin up to its end, so printf adds no newline. The child
  // is the shell and the daemon runs below it, which is why stopping takes the whole process tree.
  // Data and configuration stay under `pasta_`, so a restart finds the items stored before.
  auto filho = base::ProcessoFilho::iniciar(
      {"sh", "-c",
       fmt::format("printf '%s' '{}' | exec gnome-keyring-daemon --foreground --unlock "
                   "--components=secrets",
                   SENHA)},
      base::DestinoSaida::descartar, base::DestinoSaida::descartar,
      {.ambiente = {{"DBUS_SESSION_BUS_ADDRESS", endereco_},
                    {"HOME", pasta_.string()},
                    {"XDG_DATA_HOME", (pasta_ / "dados").string()},
                    {"XDG_CONFIG_HOME", (pasta_ / "config").string()},
                    {"XDG_RUNTIME_DIR", (pasta_ / "run").string()}}});
  if (!filho) return std::unexpected(filho.error().com_contexto("gnome-keyring-daemon"));
  chaveiro_.emplace(std::move(*filho));
  // Polls every 50 ms for up to 15 seconds, since a started process does not yet mean an unlocked
  // collection. A daemon that has exited ends the wait at once.
  for (auto limite = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < limite; std::this_thread::sleep_for(50ms)) {
    if (chaveiro_pronto()) return {};
    if (auto fim = chaveiro_->verificar(); fim && *fim)
      return base::falha("gnome-keyring-daemon terminou: " + (*fim)->descricao());
  }
  return base::falha("gnome-keyring-daemon não abriu o chaveiro a tempo");
}

void ChaveiroDeTeste::parar_chaveiro() {
  // Makes a second stop harmless, as when a test has already stopped the keyring before the
  // destructor runs.
  if (!chaveiro_) return;
  (void)base::matar_arvore(chaveiro_->pid());
  (void)chaveiro_->esperar();
  chaveiro_.reset();
}

base::Resultado<void> ChaveiroDeTeste::trancar() {
  GError* erro = nullptr;
  SecretService* svc = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &erro);
  if (!svc) {
    std::string m = erro ? erro->message : "?";
    g_clear_error(&erro);
    return base::falha(m);
  }
  GList* colecoes = secret_service_get_collections(svc);
  const int trancadas =
      secret_service_lock_sync(svc, colecoes, nullptr, nullptr, &erro);
  g_list_free_full(colecoes, g_object_unref);
  g_object_unref(svc);
  // The call returns how many objects were locked. Zero may come without a GError, hence the
  // fallback message.
  if (trancadas <= 0) {
    std::string m = erro ? erro->message : "nenhuma coleção trancada";
    g_clear_error(&erro);
    return base::falha(m);
  }
  return {};
}

// Restarts the daemon, which gets the password on stdin, instead of asking the service to unlock,
// which would need a prompt.
base::Resultado<void> ChaveiroDeTeste::destrancar() {
  parar_chaveiro();
  return iniciar_chaveiro();
}

ChaveiroDeTeste::~ChaveiroDeTeste() {
  // The keyring goes before the bus it is connected to, and the folder last, once neither process
  // uses it.
  parar_chaveiro();
  if (barramento_) {
    (void)base::matar_arvore(barramento_->pid());
    (void)barramento_->esperar();
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(pasta_, ec);
}

const base::Resultado<ChaveiroDeTeste*>& chaveiro_compartilhado() {
  // Lives until the process ends, since libsecret and GDBus keep their
  // connection to the bus that long; its destructor then stops the daemons.
  static std::unique_ptr<ChaveiroDeTeste> dono;
  // Runs once, and a failure is kept as well: later callers get the same error without another
  // attempt to start the daemons.
  static const base::Resultado<ChaveiroDeTeste*> chaveiro =
      []() -> base::Resultado<ChaveiroDeTeste*> {
    auto c = ChaveiroDeTeste::iniciar();
    if (!c) return std::unexpected(std::move(c.error()));
    dono = std::move(*c);
    return dono.get();
  }();
  return chaveiro;
}

}  // namespace lexoria::plataforma::teste
