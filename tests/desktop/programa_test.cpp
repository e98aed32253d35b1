// The shell as a program: the scripted build (lexoria-helper-roteirizado)
// started for real on the test's display and private session bus, watched
// through its window (xdotool), its journal and its tray item on the bus.

#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/processo.h"
#include "tests/desktop/ambiente_desktop.h"

namespace lexoria::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Relogio = std::chrono::steady_clock;
using Ambiente = std::vector<std::pair<std::string, std::string>>;

// The scripted program runs as a child process and writes a journal line for each step it takes; a
// test starts it, prods it from outside and compares the journal, the windows on the display and
// the exit status. Vigia and Notificacoes stand in for the desktop's tray watcher and notification
// server, and they answer only while the test turns its main context in `esperar`. Whether a Vigia
// exists before the program starts decides what is tested: with one, a paired agent starts hidden;
// without one, its window shows.
const std::string TITULO = "Lexoria Helper";

// Runs the default main context (the test's D-Bus objects) until `pronto`
// holds or `limite` passes.
template <class F>
bool esperar(F pronto, std::chrono::milliseconds limite = 20s) {
  const auto fim = Relogio::now() + limite;
  while (Relogio::now() < fim) {
    // The fake bus services answer from this context. Unless it is turned, a call the program
    // makes to them gets no reply.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pronto()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Looks once more after the deadline. With a limit of 0 ms this gives a single check without
  // waiting, which `fim(0ms)` uses to ask whether the process is still alive.
  return pronto();
}

// One run of the scripted program: construct, `iniciar`, watch the journal, then `fim` or the
// destructor. It owns the child process, and each instance writes a journal of its own.
class Programa {
 public:
  explicit Programa(Ambiente ambiente = {}, fs::path programa = LEXORIA_PROGRAMA_ROTEIRIZADO)
      : programa_(std::move(programa)) {
    // Numbers the journals across the whole test run: the first instance writes diario-1.txt, the
    // next diario-2.txt, so no test reads another's lines.
    static int n = 0;
    diario_ = AmbienteDesktop::pasta() / fmt::format("diario-{}.txt", ++n);
    opcoes_.ambiente = std::move(ambiente);
    opcoes_.ambiente.emplace_back("LEXORIA_ROTEIRO_DIARIO", diario_.string());
  }
  // A test that stops early must not leave its program on the shared display, where the next test
  // would find its window. SIGKILL skips the exit sequence, and the wait reaps the child.
  ~Programa() {
    if (processo_) {
      (void)processo_->sinalizar(SIGKILL);
      (void)processo_->esperar();
    }
  }

  void iniciar() {
    auto p = base::ProcessoFilho::iniciar({programa_.string()}, base::DestinoSaida::descartar,
                                          base::DestinoSaida::descartar, opcoes_);
    ASSERT_TRUE(p.has_value()) << p.error().mensagem();
    processo_ = std::move(*p);
  }

  // A second start with the same environment, run to its end.
  base::Resultado<base::SaidaProcesso> segunda_vez() {
    // Same environment, so the same journal too: if the second copy ran a setup, its lines would
    // show up in `diario`. The limit keeps a copy that does not exit from blocking the test for
    // good.
    auto o = opcoes_;
    o.limite = std::chrono::milliseconds(15000);
    return base::executar({programa_.string()}, o);
  }

  // False before the start and after `fim` has seen the end, as there is then no process to
  // signal.
  bool sinalizar(int sinal) { return processo_ && processo_->sinalizar(sinal).has_value(); }

  // Reads the whole file again on each call, since the program is still writing to it. A file not
  // yet created reads as an empty list, so tests can poll from the moment of the start.
  std::vector<std::string> diario() const {
    std::vector<std::string> linhas;
    std::ifstream f(diario_);
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
  }
  // Compares whole lines: "iniciar_drive" does not match "iniciar_drive sem par".
  bool anotou(const std::string& linha) const {
    auto d = diario();
    return std::find(d.begin(), d.end(), linha) != d.end();
  }

  // The exit status once the process ended within `limite`.
  std::optional<base::EstadoSaida> fim(std::chrono::milliseconds limite) {
    std::optional<base::EstadoSaida> estado;
    esperar(
        [&] {
          auto v = processo_->verificar();
          // Two layers: the check itself may fail, and a check that works holds no status while
          // the process runs. Only a real status ends the wait.
          if (v && v->has_value()) estado = **v;
          return estado.has_value();
        },
        limite);
    // The child has been reaped, so the destructor has nothing left to kill. After a status has
    // been returned, `fim` must not be called again, because it uses the process without testing
    // for it.
    if (estado) processo_.reset();
    return estado;
  }

 private:
  fs::path programa_;
  fs::path diario_;
  base::OpcoesProcesso opcoes_;
  // Empty before `iniciar` and again once `fim` has returned a status.
  std::optional<base::ProcessoFilho> processo_;
};

// Setup's calls, in order, without the update task's line (a task, so its
// place among them may vary).
std::vector<std::string> sem_laco(std::vector<std::string> d) {
  // Removes every occurrence, so it also serves journals that hold more than one setup.
  std::erase(d, "laco_de_atualizacao");
  return d;
}

// The page paints after the window maps; a screenshot waits for it.
void esperar_pintura() { std::this_thread::sleep_for(2500ms); }

TEST(Programa, SemPareamentoAbreAJanelaESoORestoDoSetup) {
  EXIGIR_DESKTOP();
  Programa p;
  p.iniciar();
  // The ids are kept from the look that found the window: xdotool's search
  // fails now and then while the web view's helper windows come and go.
  std::vector<std::string> ids;
  // The update loop's line marks setup as far enough along, and only then is the window searched
  // for; both have to hold in the same pass.
  ASSERT_TRUE(esperar([&] {
    if (!p.anotou("laco_de_atualizacao")) return false;
    ids = janelas_visiveis(TITULO);
    return !ids.empty();
  }));
  EXPECT_THAT(sem_laco(p.diario()), ElementsAre("registrar_estados", "registrar_item_bandeja",
                                               "iniciar_drive sem par"));
  // Exactly one window carries the title, so the id used for the geometry and the screenshot is
  // the program's.
  ASSERT_EQ(ids.size(), 1u);
  auto geometria = ferramenta({"xdotool", "getwindowgeometry", ids[0]});
  ASSERT_TRUE(geometria.has_value());
  EXPECT_NE(geometria->find("Geometry: 640x580"), std::string::npos) << *geometria;
  esperar_pintura();
  auto captura = capturar_janela(ids[0], "janela-nao-pareada.png");
  EXPECT_TRUE(captura.has_value()) << captura.error().mensagem();
}

TEST(Programa, ReinicioPedidoPelaAtualizacaoSaiDireitoEVoltaNoMesmoProcesso) {
  EXIGIR_DESKTOP();
  Programa p(Ambiente{{"LEXORIA_ROTEIRO_REINICIAR", "1"}});
  p.iniciar();
  ASSERT_TRUE(esperar([&] {
    const auto d = p.diario();
    // Each setup writes this line once, so the second one shows that the program has restarted and
    // set itself up again.
    return std::count(d.begin(), d.end(), "laco_de_atualizacao") == 2 && !janelas_visiveis(TITULO).empty();
  }));
  auto d = p.diario();
  // The exit sequence, then setup again as the first instance.
  auto reinicio = std::find(d.begin(), d.end(), "reiniciar");
  ASSERT_NE(reinicio, d.end());
  // Starts just past "reiniciar": first the two exit steps, then a complete setup. The first
  // setup, before that line, is left out.
  std::vector<std::string> depois(reinicio + 1, d.end());
  EXPECT_THAT(sem_laco(depois), ElementsAre("encerrar_drive", "matar_chromes_registrados", "registrar_estados",
                                           "registrar_item_bandeja", "iniciar_drive sem par"));
  // The child that was started is still running although setup ran twice, so the restart took
  // place in that same process and not in a new one.
  EXPECT_FALSE(p.fim(0ms).has_value()) << "o processo terminou em vez de recomeçar";
}

TEST(Programa, SemBarramentoUmaTravaPorUsuarioBarraASegundaCopia) {
  EXIGIR_DESKTOP();
  // An address with no socket behind it. Neither copy can find the other over the bus, which
  // leaves the per-user lock as the only thing that can stop the second.
  const auto sem_barramento = "unix:path=" + (AmbienteDesktop::pasta() / "nenhum-barramento").string();
  Programa p(Ambiente{{"DBUS_SESSION_BUS_ADDRESS", sem_barramento}});
  p.iniciar();
  ASSERT_TRUE(esperar([&] { return p.anotou("laco_de_atualizacao") && !janelas_visiveis(TITULO).empty(); }));
  auto segunda = p.segunda_vez();
  ASSERT_TRUE(segunda.has_value()) << segunda.error().mensagem();
  // Being the second copy is not an error: it says so on its error output and exits with success.
  EXPECT_TRUE(segunda->sucesso()) << segunda->estado.descricao();
  EXPECT_NE(segunda->erros.find("o Lexoria Helper já está aberto"), std::string::npos) << segunda->erros;
  const auto d = p.diario();
  EXPECT_EQ(std::count(d.begin(), d.end(), "registrar_estados"), 1);
}

// A StatusNotifierWatcher of the test's own on the private bus: the tray
// item registers with it, and the test then reads the item and its menu.
class Vigia {
 public:
  Vigia() {
    GError* erro = nullptr;
    // GLib shares one session connection within a process, so this class and Notificacoes put
    // their objects on the same one. Each call returns a reference of its own, which the
    // destructor releases.
    conexao_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
    if (!conexao_) {
      ADD_FAILURE() << erro->message;
      g_error_free(erro);
      return;
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    no_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The handlers are plain C function pointers, so the lambdas capture nothing and the instance
    // comes in through the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const gchar* remetente, const gchar*, const gchar*, const gchar* metodo,
               GVariant* parametros, GDBusMethodInvocation* chamada, gpointer dados) {
              auto* self = static_cast<Vigia*>(dados);
              if (std::string_view(metodo) == "RegisterStatusNotifierItem") {
                const gchar* servico = nullptr;
                // "&s" borrows the text from the parameters, which do not outlive the call, so it
                // is copied into the std::string below.
                g_variant_get(parametros, "(&s)", &servico);
                self->remetente_ = remetente;
                self->servico_ = servico;
              }
              // A null value stands for an empty reply, which fits both methods since neither has
              // an out argument. A host registration is accepted and not recorded.
              g_dbus_method_invocation_return_value(chamada, nullptr);
            },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* nome, GError**,
                           gpointer dados) -> GVariant* {
          auto* self = static_cast<Vigia*>(dados);
          std::string_view n = nome;
          // Tells the program that something is there to show its icon, although nothing is drawn.
          if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (n == "ProtocolVersion") return g_variant_new_int32(0);
          const gchar* itens[] = {self->servico_.c_str(), nullptr};
          // The list holds the one registered item, or is an empty string array before any
          // registration. The length is passed explicitly, as a null array needs it.
          return g_variant_new_strv(self->servico_.empty() ? nullptr : itens, self->servico_.empty() ? 0 : 1);
        },
    };
    // The object is exported before the name is requested, so whoever sees the name appear finds
    // the object already there.
    registro_ = g_dbus_connection_register_object(conexao_, "/StatusNotifierWatcher", no_->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    dono_ = g_bus_own_name_on_connection(conexao_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
    // The name is acquired asynchronously. This pause turns the context so that the name is held
    // before a test starts the program, which looks for it at startup.
    esperar([] { return false; }, 200ms);
  }
  ~Vigia() {
    // Without a connection the constructor stopped early and nothing below was created.
    if (!conexao_) return;
    g_bus_unown_name(dono_);
    g_dbus_connection_unregister_object(conexao_, registro_);
    g_dbus_node_info_unref(no_);
    g_object_unref(conexao_);
  }

  bool registrado() const { return !remetente_.empty(); }

  // Where the item lives: its bus name and object path.
  std::pair<std::string, std::string> item() const {
    // An item may register with an object path or with a bus name. For "/org/exemplo/Item" sent by
    // ":1.7" the result is that sender and that path; for "org.exemplo.Item" it is that name and
    // the usual path /StatusNotifierItem.
    if (!servico_.empty() && servico_.front() == '/') return {remetente_, servico_};
    return {servico_.empty() ? remetente_ : servico_, "/StatusNotifierItem"};
  }

  // Returns a reference the caller must release, or null with the reason in `falha`. The call
  // blocks for up to 5 seconds and does not turn the test's context meanwhile, so the fake
  // services are silent until it returns.
  GVariant* chamar(const std::string& destino, const std::string& caminho, const char* interface,
                   const char* metodo, GVariant* parametros, std::string& falha) {
    GError* erro = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conexao_, destino.c_str(), caminho.c_str(), interface, metodo,
                                              parametros, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erro);
    if (!r) {
      falha = erro->message;
      g_error_free(erro);
    }
    return r;
  }

 private:
  GDBusConnection* conexao_ = nullptr;
  GDBusNodeInfo* no_ = nullptr;
  guint registro_ = 0;
  guint dono_ = 0;
  // Stays empty until an item registers, which is what `registrado` tests. A later registration
  // replaces both this and `servico_`.
  std::string remetente_;
  std::string servico_;
};

// A notification server of the test's own: what the desktop was asked to
// show.
class Notificacoes {
 public:
  Notificacoes() {
    conexao_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!conexao_) return;
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    no_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        .method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo,
                          GVariant* parametros, GDBusMethodInvocation* chamada, gpointer dados) {
          auto* self = static_cast<Notificacoes*>(dados);
          std::string_view m = metodo;
          if (m == "Notify") {
            const gchar *titulo = nullptr, *corpo = nullptr;
            // Arguments 3 and 4 of Notify are the summary and the body, after the application
            // name, the id to replace and the icon.
            g_variant_get_child(parametros, 3, "&s", &titulo);
            g_variant_get_child(parametros, 4, "&s", &corpo);
            self->recebidas_.emplace_back(titulo, corpo);
            // Notify has to return an id. The same 1 is given each time, as the class only
            // collects what was shown.
            g_dbus_method_invocation_return_value(chamada, g_variant_new("(u)", 1u));
          } else if (m == "GetCapabilities") {
            // An empty list: no optional features are offered. The @ marks an argument that is
            // already a built value.
            g_dbus_method_invocation_return_value(chamada, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(chamada, g_variant_new("(ssss)", "teste", "lexoria", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(chamada, nullptr);
          }
        },
    };
    registro_ = g_dbus_connection_register_object(conexao_, "/org/freedesktop/Notifications", no_->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
    dono_ = g_bus_own_name_on_connection(conexao_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  }
  ~Notificacoes() {
    if (!conexao_) return;
    g_bus_unown_name(dono_);
    g_dbus_connection_unregister_object(conexao_, registro_);
    g_dbus_node_info_unref(no_);
    g_object_unref(conexao_);
  }
  const std::vector<std::pair<std::string, std::string>>& recebidas() const { return recebidas_; }

 private:
  GDBusConnection* conexao_ = nullptr;
  GDBusNodeInfo* no_ = nullptr;
  guint registro_ = 0;
  guint dono_ = 0;
  std::vector<std::pair<std::string, std::string>> recebidas_;
};

// One menu entry. The id is the one the program gave it in the layout, and a click has to send it
// back.
struct ItemMenu {
  int id;
  std::string rotulo;
};

// The tray's menu as the bus shows it: the item's Menu property, then the
// dbusmenu layout's top-level children.
std::pair<std::string, std::vector<ItemMenu>> menu_da_bandeja(Vigia& vigia) {
  // The menu lives on the same connection as the item, so the name found here serves both calls
  // below; only the object path differs.
  auto [nome, caminho] = vigia.item();
  std::string falha;
  GVariant* menu = vigia.chamar(nome, caminho, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), falha);
  if (!menu) {
    ADD_FAILURE() << "Menu: " << falha;
    return {};
  }
  GVariant* valor = nullptr;
  // Properties.Get wraps its answer in a variant, which has to be opened to reach the path itself.
  g_variant_get(menu, "(v)", &valor);
  // Copied into a std::string before the two variants that own the text are released.
  std::string caminho_menu = g_variant_get_string(valor, nullptr);
  g_variant_unref(valor);
  g_variant_unref(menu);

  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties.
  GVariant* layout = vigia.chamar(nome, caminho_menu, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), falha);
  if (!layout) {
    ADD_FAILURE() << "GetLayout: " << falha;
    return {};
  }
  std::vector<ItemMenu> itens;
  // The reply is a revision number followed by the root node; a node is its id, its properties and
  // its children, hence child 1 here and child 2 next.
  GVariant* raiz = g_variant_get_child_value(layout, 1);
  GVariant* filhos = g_variant_get_child_value(raiz, 2);
  for (gsize i = 0; i < g_variant_n_children(filhos); ++i) {
    GVariant* caixa = g_variant_get_child_value(filhos, i);
    // The children are an array of variants, so each one is unwrapped before its id and properties
    // can be read.
    GVariant* filho = g_variant_get_variant(caixa);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(filho, 0, "i", &id);
    props = g_variant_get_child_value(filho, 1);
    // An entry without a label, such as a separator, keeps this empty text, since the lookup
    // leaves the variable untouched when the key is missing.
    const gchar* rotulo = "";
    g_variant_lookup(props, "label", "&s", &rotulo);
    // The label is copied here, before the properties that hold it are released.
    itens.push_back({id, rotulo});
    g_variant_unref(props);
    g_variant_unref(filho);
    g_variant_unref(caixa);
  }
  g_variant_unref(filhos);
  g_variant_unref(raiz);
  g_variant_unref(layout);
  return {caminho_menu, itens};
}

bool clicar(Vigia& vigia, const std::string& caminho_menu, int id) {
  std::string falha;
  // Sends the event a tray host sends for a click. True means only that the program accepted it;
  // what the click did has to be awaited in the journal, the windows or the notifications.
  GVariant* r = vigia.chamar(vigia.item().first, caminho_menu, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), falha);
  if (!r) {
    ADD_FAILURE() << "Event: " << falha;
    return false;
  }
  g_variant_unref(r);
  return true;
}

std::optional<int> id_do_rotulo(const std::vector<ItemMenu>& itens, const std::string& rotulo) {
  for (const auto& i : itens) {
    if (i.rotulo == rotulo) return i.id;
  }
  // Callers take `.value()` on the result, so a missing label throws and fails the test there
  // instead of clicking some other entry.
  return std::nullopt;
}

// With a tray: a paired agent starts hidden.
TEST(Programa, PareadoComecaSemJanelaESegundaPartidaATrazESai) {
  EXIGIR_DESKTOP();
  // Created before the program starts, so that a tray is found; without it the window would open
  // even when paired. Being declared first, it also outlives the program.
  Vigia vigia;
  Programa p(Ambiente{{"LEXORIA_ROTEIRO_PAREADO", "1"}});
  p.iniciar();
  ASSERT_TRUE(esperar([&] { return p.anotou("laco_de_atualizacao") && p.anotou("iniciar_motor token-roteirizado"); }));
  EXPECT_THAT(sem_laco(p.diario()), ElementsAre("registrar_estados", "registrar_item_bandeja",
                                               "iniciar_drive pareado", "iniciar_motor token-roteirizado"));
  // A window that should not appear gets half a second to do so before its absence is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(janelas_visiveis(TITULO).empty());

  // Both copies write to this journal, so an unchanged length shows that the second only brought
  // up the first one's window and left.
  const auto antes = p.diario().size();
  auto segunda = p.segunda_vez();
  ASSERT_TRUE(segunda.has_value()) << segunda.error().mensagem();
  EXPECT_TRUE(segunda->sucesso()) << segunda->estado.descricao() << segunda->erros;
  std::vector<std::string> ids;
  ASSERT_TRUE(esperar([&] {
    ids = janelas_visiveis(TITULO);
    return ids.size() == 1;
  }));
  // The second copy ran no setup of its own.
  EXPECT_EQ(p.diario().size(), antes);

  const auto id = ids.at(0);
  esperar_pintura();
  auto captura = capturar_janela(id, "janela-pareada.png");
  EXPECT_TRUE(captura.has_value()) << captura.error().mensagem();
  // Scrolls the main area down to the Drive panel.
  ASSERT_TRUE(ferramenta({"xdotool", "mousemove", "--window", id, "320", "400", "click", "--repeat", "15",
                          "--delay", "30", "5"}).has_value());
  std::this_thread::sleep_for(800ms);
  captura = capturar_janela(id, "painel-drive.png");
  EXPECT_TRUE(captura.has_value()) << captura.error().mensagem();
}

// Stock GNOME: no StatusNotifier host on the bus. The window is the way in
// and out: it shows at start even when paired, a launcher entry brings it
// back, and its own "Sair" ends the agent through the exit sequence.
TEST(SemBandeja, JanelaNaPartidaLancadorATrazESairDaJanelaEncerra) {
  EXIGIR_DESKTOP();
  // A data folder of its own, so the launcher entry is written there and the one found below can
  // only come from this run.
  const fs::path dados = AmbienteDesktop::pasta() / "dados-sem-bandeja";
  Programa p(Ambiente{{"LEXORIA_ROTEIRO_PAREADO", "1"}, {"XDG_DATA_HOME", dados.string()}});
  p.iniciar();
  std::vector<std::string> ids;
  ASSERT_TRUE(esperar([&] {
    ids = janelas_visiveis(TITULO);
    return p.anotou("iniciar_motor token-roteirizado") && ids.size() == 1;
  })) << "a janela não apareceu sem bandeja";

  const fs::path lancador = dados / "applications" / "br.com.lexoria.helper.desktop";
  ASSERT_TRUE(esperar([&] { return fs::exists(lancador); }, 5s)) << lancador;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(lancador.c_str());
  ASSERT_NE(info, nullptr) << "entrada do lançador inválida";
  char* icone = g_desktop_app_info_get_string(info, "Icon");
  ASSERT_NE(icone, nullptr);
  // The Icon value must name an existing file by path, since a themed icon name would not pass
  // this check.
  EXPECT_TRUE(fs::exists(icone)) << icone;
  g_free(icone);

  // Closed (unmapped) by the user, then opened again from the launcher.
  ASSERT_TRUE(ferramenta({"xdotool", "windowunmap", ids[0]}).has_value());
  ASSERT_TRUE(esperar([&] { return janelas_visiveis(TITULO).empty(); }, 5s));
  const auto antes = p.diario().size();
  GError* erro = nullptr;
  GAppLaunchContext* contexto = g_app_launch_context_new();
  for (const auto& [nome, valor] : std::vector<std::pair<std::string, std::string>>{
           {"LEXORIA_ROTEIRO_DIARIO", (AmbienteDesktop::pasta() / "diario-lancador.txt").string()}}) {
    g_app_launch_context_setenv(contexto, nome.c_str(), valor.c_str());
  }
  const bool lancou = g_app_info_launch(G_APP_INFO(info), nullptr, contexto, &erro);
  g_object_unref(contexto);
  g_object_unref(info);
  ASSERT_TRUE(lancou) << (erro ? erro->message : "?");
  ASSERT_TRUE(esperar([&] {
    ids = janelas_visiveis(TITULO);
    return ids.size() == 1;
  })) << "o lançador não trouxe a janela";
  EXPECT_EQ(p.diario().size(), antes) << "o lançador fez outro setup";

  // The page's "Sair", in the header's right-hand corner. On a loaded
  // machine the page may not be ready for the first click: it is clicked
  // again while the program runs on.
  esperar_pintura();
  std::optional<base::EstadoSaida> fim;
  // Up to three clicks, waiting 5, 5 and then 15 seconds. The loop ends as soon as a status
  // arrives, which `fim` requires, as it may not be called again after that.
  for (int vez = 0; vez < 3 && !fim; ++vez) {
    // In window coordinates: 588 of 640 across and 36 down, the top right corner where the button
    // sits. A change to the header's layout or the window's width moves this point.
    auto clicou = ferramenta({"xdotool", "mousemove", "--window", ids[0], "588", "36", "click", "1"});
    // Only the first click must succeed as a command. A later one may find the window gone because
    // the program is already ending, and that is no failure.
    if (vez == 0) {
      ASSERT_TRUE(clicou.has_value());
    }
    fim = p.fim(vez == 2 ? 15s : 5s);
  }
  ASSERT_TRUE(fim.has_value()) << "Sair na janela não encerrou o programa; diário: "
                               << fmt::format("{}", fmt::join(p.diario(), " | "));
  EXPECT_EQ(fim->codigo, 0);
  auto d = p.diario();
  // Checked before stepping back two from the end, which a shorter journal would not allow.
  ASSERT_GE(d.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(d.end() - 2, d.end()),
              ElementsAre("encerrar_drive", "matar_chromes_registrados"));
}

// Logout, shutdown and Ctrl-C: the same exit sequence as "Sair".
TEST(Sinais, TermIntEHupEncerramPelaSequenciaDeSaida) {
  EXIGIR_DESKTOP();
  for (int sinal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sinal));
    // A new tray and a new program for each signal, since each round ends the process.
    Vigia vigia;
    Programa p(Ambiente{{"LEXORIA_ROTEIRO_PAREADO", "1"}});
    p.iniciar();
    // Signals only after the engine has started and the icon is registered, so that it is a fully
    // running agent that has to close down.
    ASSERT_TRUE(esperar([&] { return p.anotou("iniciar_motor token-roteirizado") && vigia.registrado(); }));
    ASSERT_TRUE(p.sinalizar(sinal));
    auto fim = p.fim(15s);
    ASSERT_TRUE(fim.has_value()) << "o programa não terminou";
    EXPECT_EQ(fim->codigo, 0) << fim->descricao();
    auto d = p.diario();
    ASSERT_GE(d.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(d.end() - 2, d.end()),
                ElementsAre("encerrar_drive", "matar_chromes_registrados"));
  }
}

// An update renames a new file over the program and restarts it: the new
// file runs (not the deleted image), and launch at login names it.
TEST(Programa, ReinicioDaAtualizacaoRodaOArquivoNovoEOInicioComOSistemaOApontaVivo) {
  EXIGIR_DESKTOP();
  const fs::path pasta = AmbienteDesktop::pasta() / "instalado";
  fs::create_directories(pasta);
  const fs::path programa = pasta / "lexoria-helper";
  // The program replaces its own file in this test, so it runs from a copy and the built binary
  // stays as it is for the other tests.
  fs::copy_file(LEXORIA_PROGRAMA_ROTEIRIZADO, programa, fs::copy_options::overwrite_existing);
  // The inode tells the files apart: renaming another file over this path changes the number,
  // while the path stays the same.
  struct stat antes {};
  ASSERT_EQ(::stat(programa.c_str(), &antes), 0);

  const fs::path config = AmbienteDesktop::pasta() / "config-reinicio";
  Programa p(Ambiente{{"LEXORIA_ROTEIRO_REINICIAR", "1"}, {"LEXORIA_ROTEIRO_SUBSTITUIR", "1"},
                      {"XDG_CONFIG_HOME", config.string()}},
             programa);
  p.iniciar();
  // Also stops on the line that reports a failed replacement, so that case fails at the inode
  // check below without using up the 30 seconds.
  ASSERT_TRUE(esperar([&] { return p.anotou("inicio_com_sistema") || p.anotou("substituir falhou"); }, 30s))
      << ::testing::PrintToString(p.diario());
  struct stat depois {};
  ASSERT_EQ(::stat(programa.c_str(), &depois), 0);
  ASSERT_NE(depois.st_ino, antes.st_ino) << "o arquivo não foi substituído";
  std::vector<std::string> programas;
  // Each start writes its path and the inode it runs from. Two lines are expected, with the same
  // path and first the old inode, then the new one.
  for (const auto& l : p.diario()) {
    if (l.starts_with("programa ")) programas.push_back(l);
  }
  EXPECT_THAT(programas, ElementsAre(fmt::format("programa {} {}", programa.string(), antes.st_ino),
                                     fmt::format("programa {} {}", programa.string(), depois.st_ino)));

  // If the entry was never written, the stream yields no lines and `exec` stays empty, so the
  // comparison fails.
  std::ifstream entrada(config / "autostart" / "br.com.lexoria.helper.desktop");
  std::string linha, exec;
  while (std::getline(entrada, linha)) {
    if (linha.starts_with("Exec=")) exec = linha;
  }
  // The path is in quotes and is exactly the installed one, with nothing appended to mark a
  // deleted file.
  EXPECT_EQ(exec, fmt::format("Exec=\"{}\"", programa.string()));
  EXPECT_FALSE(p.fim(0ms).has_value()) << "o processo terminou em vez de recomeçar";
}

// A program with a tray around it. The two fake services are declared before the program, so they
// are on the bus when it starts and still there when it is killed, as members are destroyed in
// reverse order.
class Bandeja : public ::testing::Test {
 protected:
  // Starts the program and reads its tray menu from the bus.
  void iniciar(Ambiente ambiente) {
    // Built here and not with the fixture, because each test passes its own environment.
    programa_.emplace(std::move(ambiente));
    programa_->iniciar();
    ASSERT_TRUE(esperar([&] { return vigia_.registrado(); })) << "o ícone da bandeja não se registrou";
    // Read once, after the icon has registered. The ids in `itens_` are used for all later clicks.
    std::tie(caminho_menu_, itens_) = menu_da_bandeja(vigia_);
  }

  Vigia vigia_;
  Notificacoes notificacoes_;
  std::optional<Programa> programa_;
  std::string caminho_menu_;
  std::vector<ItemMenu> itens_;
};

TEST_F(Bandeja, QuatroItensNoBarramentoESairEncerraComZero) {
  EXIGIR_DESKTOP();
  iniciar(Ambiente{{"LEXORIA_ROTEIRO_PAREADO", "1"}});
  std::vector<std::string> rotulos;
  for (const auto& i : itens_) rotulos.push_back(i.rotulo);
  EXPECT_THAT(rotulos, ElementsAre("Abrir Lexoria Helper", "Abrir Lexoria Drive", "Montar Drive", "Sair"));

  // "Abrir Lexoria Helper" brings the hidden window up.
  ASSERT_TRUE(janelas_visiveis(TITULO).empty());
  ASSERT_TRUE(clicar(vigia_, caminho_menu_, id_do_rotulo(itens_, "Abrir Lexoria Helper").value()));
  EXPECT_TRUE(esperar([&] { return janelas_visiveis(TITULO).size() == 1; }));
  // The toggle's failure reaches the desktop's notification server.
  ASSERT_TRUE(clicar(vigia_, caminho_menu_, id_do_rotulo(itens_, "Montar Drive").value()));
  EXPECT_TRUE(esperar([&] { return programa_->anotou("alternar_drive"); }));
  ASSERT_TRUE(esperar([&] { return !notificacoes_.recebidas().empty(); }));
  // The scripted toggle always fails here with this text, and the pair is the notification's title
  // and body.
  EXPECT_EQ(notificacoes_.recebidas()[0],
            std::make_pair(std::string("Lexoria Drive"), std::string("Não consegui montar o Drive: roteiro")));
  ASSERT_TRUE(clicar(vigia_, caminho_menu_, id_do_rotulo(itens_, "Abrir Lexoria Drive").value()));
  EXPECT_TRUE(esperar([&] { return programa_->anotou("abrir_drive_da_bandeja"); }));

  ASSERT_TRUE(clicar(vigia_, caminho_menu_, id_do_rotulo(itens_, "Sair").value()));
  auto fim = programa_->fim(10s);
  ASSERT_TRUE(fim.has_value()) << "o programa não terminou";
  EXPECT_EQ(fim->codigo, 0);
  auto d = programa_->diario();
  ASSERT_GE(d.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(d.end() - 2, d.end()),
              ElementsAre("encerrar_drive", "matar_chromes_registrados"));
}

TEST_F(Bandeja, SairTerminaEmDezSegundosMesmoComODriveTravado) {
  EXIGIR_DESKTOP();
  iniciar(Ambiente{{"LEXORIA_ROTEIRO_PAREADO", "1"}, {"LEXORIA_ROTEIRO_TRAVAR_SAIDA", "1"}});
  // Taken before the click, so the time measured covers the whole exit, including the delivery of
  // the event.
  const auto inicio = Relogio::now();
  ASSERT_TRUE(clicar(vigia_, caminho_menu_, id_do_rotulo(itens_, "Sair").value()));
  // Waits longer than the 13 seconds allowed below, so a late exit fails with its measured time
  // and not as a program that never ended.
  auto fim = programa_->fim(20s);
  const auto passou = Relogio::now() - inicio;
  ASSERT_TRUE(fim.has_value()) << "o programa não terminou";
  EXPECT_EQ(fim->codigo, 0);
  // Ten seconds for the exit itself and three more for a slow machine.
  EXPECT_LT(passou, 13s);
  auto d = programa_->diario();
  // Even with the Drive stuck, the second step must still run after the first, so the time limit
  // may not cut the sequence short.
  EXPECT_THAT(std::vector<std::string>(d.end() - 2, d.end()),
              ElementsAre("encerrar_drive", "matar_chromes_registrados"));
}

}  // namespace
}  // namespace lexoria::teste
