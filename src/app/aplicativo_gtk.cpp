/*
 * Runs the desktop program on GTK's main loop: executar settles single instance, registers the
 * signals, runs the loop and then the exit sequence. GLib emits startup in the first instance,
 * where ao_iniciar prepares the icon and the window; the first activate makes ao_ativar configure
 * the services, and later ones raise the window. configurado_ ties these together, since executar
 * runs the exit sequence only when it is set. mostrar_janela_principal and sair hand their work to
 * no_thread_principal, while notifications go to the blocking pool.
 */
#include "src/app/aplicativo_gtk.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "base/servico.h"
#include "src/app/bandeja.h"
#include "src/app/janela.h"
#include "src/app/plataforma_usuario.h"
#include "src/app/principal.h"

namespace lexoria::app {

namespace fs = std::filesystem;

namespace {

constexpr int TAMANHO_ICONE = 64;

// How the start ended, for whoever started the program: in the log, and on
// standard error too when the log does not already show there.
void relatar_inicio(bool erro, const std::string& texto) {
  auto log = base::logger("lexoria::app");
  if (erro) {
    log->error("{}", texto);
  } else {
    log->info("{}", texto);
  }
  if (!::isatty(STDERR_FILENO)) fmt::print(stderr, "{}\n", texto);
}

// The logo mark: a navy rounded square with a gold rim, a white L and a gold
// dot. Drawn here so the program carries no image files.
GdkPixbuf* desenhar_icone(int lado) {
  cairo_surface_t* sup = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, lado, lado);
  cairo_t* cr = cairo_create(sup);
  // The drawing uses a 40-unit grid, so a side of 64 scales by 1.6. The square runs from 1 to 39
  // and its 2-unit rim reaches 1 unit further out, which fills the grid from 0 to 40 without being
  // clipped.
  const double s = lado / 40.0;
  cairo_scale(cr, s, s);
  const double r = 9, x = 1, y = 1, w = 38, h = 38;
  // Each arc draws one corner, clockwise from the top right, and cairo joins the end of one to the
  // start of the next with a straight edge. close_path adds the last edge.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x22 / 255.0, 0x3F / 255.0, 0x72 / 255.0);
  // Preserve keeps the path for the rim's stroke; a plain fill would clear it and leave the stroke
  // nothing to draw.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0xAA / 255.0, 0x85 / 255.0, 0x4A / 255.0);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 13, 10);
  cairo_line_to(cr, 13, 30);
  cairo_line_to(cr, 28, 30);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0xAA / 255.0, 0x85 / 255.0, 0x4A / 255.0);
  cairo_arc(cr, 28, 12, 3, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  // The pixbuf holds its own copy of the pixels, so the surface can go right after. The caller
  // owns the result and must unref it.
  GdkPixbuf* p = gdk_pixbuf_get_from_surface(sup, 0, 0, lado, lado);
  cairo_surface_destroy(sup);
  return p;
}

bool ha_barramento_de_sessao() {
  GError* erro = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
  if (!c) {
    g_error_free(erro);
    return false;
  }
  // g_bus_get_sync hands out a shared connection, so this drops only the reference taken here.
  g_object_unref(c);
  return true;
}

// Whether the session shows tray icons: a StatusNotifierWatcher answers on
// the bus and has a host registered (stock GNOME has neither).
bool ha_hospedeiro_de_bandeja() {
  GError* erro = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erro);
  if (!c) {
    g_error_free(erro);
    return false;
  }
  // This blocks the caller for at most 2000 ms. NO_AUTO_START keeps the question from launching a
  // watcher, and no answer, an error or a timeout all count as no tray.
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &erro);
  g_object_unref(c);
  if (!r) {
    g_error_free(erro);
    return false;
  }
  GVariant* valor = nullptr;
  g_variant_get(r, "(v)", &valor);
  // The property arrives boxed in a variant of unknown content, so its type is tested first:
  // g_variant_get_boolean accepts only a boolean.
  const bool ha = g_variant_is_of_type(valor, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(valor);
  g_variant_unref(valor);
  g_variant_unref(r);
  return ha;
}

std::string png_do_icone(GdkPixbuf* icone) {
  gchar* bytes = nullptr;
  gsize tamanho = 0;
  if (!gdk_pixbuf_save_to_buffer(icone, &bytes, &tamanho, "png", nullptr, nullptr)) return {};
  // Built with the explicit length because PNG data contains zero bytes, at which a C string would
  // end. A failed encoding gives an empty string instead.
  std::string png(bytes, tamanho);
  g_free(bytes);
  return png;
}

// Shared by the pool's threads so that notifications are shown one at a time. The static inside
// the function is created on first use, which C++ makes thread-safe.
std::mutex& mutex_notificacoes() {
  static std::mutex m;
  return m;
}

}  // namespace

// Static functions fit GLib's C callbacks, and the user data carries the object. Being nested, the
// struct may call the private ao_iniciar and ao_ativar.
struct AplicativoGtk::Sinais {
  static void iniciar(GApplication*, gpointer dados) { static_cast<AplicativoGtk*>(dados)->ao_iniciar(); }
  static void ativar(GApplication*, gpointer dados) { static_cast<AplicativoGtk*>(dados)->ao_ativar(); }
  // Logout, shutdown and Ctrl-C end the agent as "Sair" does, so the Drive
  // unmounts and no Chrome or rclone is left behind.
  static gboolean terminar(gpointer dados) {
    static_cast<AplicativoGtk*>(dados)->sair(0);
    // Keeps the source registered, so a repeated signal is handled too and executar's
    // g_source_remove still finds its id.
    return G_SOURCE_CONTINUE;
  }
};

std::string origem_web_do_servico() {
  std::string base = base::base_api();
  constexpr std::string_view sufixo = "/api/v1/agent";
  // The suffix has 13 characters, so a base of 30 is cut to 17. A base that ends otherwise, even
  // just with an extra slash, is returned whole.
  if (base.ends_with(sufixo)) base.resize(base.size() - sufixo.size());
  return base;
}

AplicativoGtk::AplicativoGtk(ConfigAplicativo config, std::size_t threads)
    : config_(std::move(config)), runtime_(threads) {}

AplicativoGtk::~AplicativoGtk() {
  janela_.reset();
  bandeja_.reset();
  // executar sets the pointer to null after its own unref, so the application is not released
  // twice; it is still null when executar ended early or never ran.
  if (aplicacao_) g_object_unref(aplicacao_);
}

int AplicativoGtk::executar() {
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // failure can be reported and turned into status 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    relatar_inicio(true, "erro fatal ao iniciar o Lexoria Helper: não há tela gráfica (DISPLAY)");
    return 1;
  }

  // Single instance: the session bus when there is one (a second start
  // activates the first and ends with 0); otherwise a per-user lock.
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  std::optional<TravaInstancia> trava;
  if (!ha_barramento_de_sessao()) {
    const fs::path pasta = pasta_execucao_usuario().value_or(pasta_pessoal() / ".lexoria-helper");
    auto r = TravaInstancia::tentar(pasta / fmt::format("{}.lock", config_.id));
    if (!r) {
      relatar_inicio(true, fmt::format("erro fatal ao iniciar o Lexoria Helper: {}", r.error().mensagem()));
      return 1;
    }
    // Two levels of result: an error means the lock could not be tried, while success with an
    // empty optional means another instance holds it.
    if (!r->has_value()) {
      relatar_inicio(false, "o Lexoria Helper já está aberto");
      return 0;
    }
    // Moved to the outer variable so the lock lasts until executar returns, past the exit
    // sequence. NON_UNIQUE then tells GApplication not to look for another instance itself.
    trava = std::move(*r);
    flags = G_APPLICATION_NON_UNIQUE;
  }

  aplicacao_ = gtk_application_new(config_.id.c_str(), flags);
  g_signal_connect(aplicacao_, "startup", G_CALLBACK(&Sinais::iniciar), this);
  g_signal_connect(aplicacao_, "activate", G_CALLBACK(&Sinais::ativar), this);
  guint fontes_sinais[3];
  int n = 0;
  // GLib runs these callbacks from the main loop, not inside the signal handler, so terminar may
  // lock and allocate like ordinary code.
  for (int sinal : {SIGTERM, SIGINT, SIGHUP}) fontes_sinais[n++] = g_unix_signal_add(sinal, &Sinais::terminar, this);
  int status = g_application_run(G_APPLICATION(aplicacao_), 0, nullptr);
  for (guint fonte : fontes_sinais) g_source_remove(fonte);

  // Three cases: a configured run takes the exit sequence and the code given to sair; a failed
  // setup has configurado_ false and code 1, so it returns 1 without that sequence; a second
  // start, which only activated the first, keeps GLib's status.
  if (configurado_) {
    drive_parou_no_prazo_ = executar_saida(*this, config_.servicos, config_.limite_saida);
    status = codigo_saida_.load();
  } else if (codigo_saida_.load() != 0) {
    status = codigo_saida_.load();
  }
  bandeja_.reset();
  janela_.reset();
  // Gives up the bus name now, so the program started again after an update
  // becomes the first instance rather than a second one.
  g_object_unref(aplicacao_);
  aplicacao_ = nullptr;
  return status;
}

void AplicativoGtk::ao_iniciar() {
  notify_init(std::string(base::NOME_PRODUTO).c_str());

  GdkPixbuf* icone = desenhar_icone(TAMANHO_ICONE);
  gtk_window_set_default_icon(icone);
  const fs::path pasta = (pasta_execucao_usuario() ? *pasta_execucao_usuario() : fs::path(g_get_user_cache_dir())) /
                         config_.id / "icones";
  std::error_code ec;
  fs::create_directories(pasta, ec);
  GError* erro = nullptr;
  // A folder that could not be created shows up here as a failed save. It costs only a warning,
  // and the start goes on. The file is named after the application id, which criar_bandeja passes
  // along with this folder.
  if (!gdk_pixbuf_save(icone, (pasta / (config_.id + ".png")).c_str(), "png", &erro, nullptr)) {
    base::logger("lexoria::app")->warn("não consegui gravar o ícone da bandeja: {}", erro->message);
    g_error_free(erro);
  }
  icone_png_ = png_do_icone(icone);
  g_object_unref(icone);
  pasta_icones_ = pasta.string();
  // Asked once per run; the window's exit action and the launcher installed by ao_ativar both
  // depend on this one answer.
  sem_bandeja_ = !ha_hospedeiro_de_bandeja();

  if (config_.servicos.registrar_estados) config_.servicos.registrar_estados(*this);

  const std::string origem = config_.origem_servico;
  janela_ = std::make_unique<JanelaPrincipal>(ConfigJanela{
      .endereco_painel = origem + "/admin/configuracoes/agent-devices",
      .versao = std::string(base::VERSAO_AGENTE),
      .politica_seguranca = politica_da_pagina(origem),
      .ao_comando =
          [this](Invocacao inv) {
            // Both are copied before inv is moved away, because an unknown command still needs
            // them to send its error back.
            auto responder = inv.responder;
            const std::string nome = inv.comando;
            if (!despachar_comando(*this, config_.corpos, std::move(inv))) {
              responder(std::unexpected(erro_comando_desconhecido(nome)));
            }
          },
      .abrir_url = [this](std::string_view url) { return abrir_url(url); },
      .ao_sair = sem_bandeja_ ? std::function<void()>([this] { sair(0); }) : std::function<void()>(),
  });
  gtk_application_add_window(aplicacao_, janela_->janela());
  // A tray agent: the hidden window must not end the program.
  g_application_hold(G_APPLICATION(aplicacao_));
}

base::Resultado<void> AplicativoGtk::criar_bandeja() {
  auto b = Bandeja::criar(
      config_.id, pasta_icones_, config_.id,
      [this](std::string_view id) { tratar_menu_bandeja(*this, config_.servicos, id); },
      [this](std::shared_ptr<ItemBandeja> item) { config_.servicos.registrar_item_bandeja(*this, std::move(item)); });
  if (!b) return std::unexpected(b.error());
  bandeja_ = std::move(*b);
  return {};
}

void AplicativoGtk::ao_ativar() {
  if (configurado_) {
    // A second start of the program: bring the window forward.
    mostrar_janela_principal();
    return;
  }
  // Set before the setup runs, so any further activation takes the short path above and the
  // services are not configured twice.
  configurado_ = true;
  if (sem_bandeja_) {
    // Without a tray, the desktop's application list is the way back to a
    // closed window: starting the program again raises it.
    if (auto r = instalar_lancador(pasta_dados_usuario(), config_.id, caminho_do_programa(), icone_png_); !r)
      base::logger("lexoria::app")->warn("não consegui instalar o atalho do Lexoria Helper: {}", r.error().mensagem());
  }
  PassosCasca casca{
      .criar_bandeja = [this] { return criar_bandeja(); },
      .janela_visivel =
          [this](bool visivel) {
            // The window is released at the end of executar, so a call that comes later does
            // nothing.
            if (!janela_) return;
            if (visivel) {
              janela_->mostrar();
            } else {
              janela_->ocultar();
            }
          },
      .sem_bandeja = sem_bandeja_,
  };
  if (auto r = configurar_aplicativo(*this, config_.servicos, casca); !r) {
    relatar_inicio(true, fmt::format("erro fatal ao iniciar o Lexoria Helper: {}", r.error().mensagem()));
    // Cleared again so executar skips the exit sequence for services that did not finish setting
    // up. This already runs on the main thread, so it quits directly.
    configurado_ = false;
    codigo_saida_ = 1;
    g_application_quit(G_APPLICATION(aplicacao_));
  }
}

void AplicativoGtk::notificar(std::string_view titulo, std::string_view texto) {
  // The notification daemon answers over D-Bus and may be slow or absent:
  // never on the main thread or a task worker.
  boost::asio::post(base::pool_bloqueio(), [t = std::string(titulo), x = std::string(texto)] {
    std::lock_guard trava(mutex_notificacoes());
    NotifyNotification* n = notify_notification_new(t.c_str(), x.c_str(), nullptr);
    GError* erro = nullptr;
    if (!notify_notification_show(n, &erro)) {
      base::logger("lexoria::app")->warn("notificação não mostrada: {}", erro ? erro->message : "?");
      if (erro) g_error_free(erro);
    }
    g_object_unref(n);
  });
}

base::Resultado<void> AplicativoGtk::abrir_url(std::string_view url) {
  auto uri = url_para_navegador(url);
  if (!uri) return std::unexpected(uri.error());
  GError* erro = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &erro)) {
    std::string m = erro ? erro->message : "sem navegador";
    if (erro) g_error_free(erro);
    return base::falha(m);
  }
  return {};
}

base::Resultado<void> AplicativoGtk::abrir_pasta(const fs::path& pasta) {
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths. With the error code, is_directory returns false
  // for an unreadable path instead of throwing.
  if (!pasta.is_absolute() || !fs::is_directory(pasta, ec)) {
    return base::falha(fmt::format("{} não é uma pasta", pasta.string()));
  }
  const std::string sem_gerenciador =
      fmt::format("Não há um gerenciador de arquivos para abrir a pasta. Ela está em {}", pasta.string());
  // Asks for a folder handler first, so a desktop without a file manager gets a message of its
  // own. Both messages include the path, letting the user go there by hand.
  if (GAppInfo* gerenciador = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    g_object_unref(gerenciador);
  } else {
    return base::falha(sem_gerenciador);
  }
  GError* erro = nullptr;
  gchar* uri = g_filename_to_uri(pasta.c_str(), nullptr, &erro);
  if (!uri) {
    std::string m = erro->message;
    g_error_free(erro);
    return base::falha(m);
  }
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &erro);
  g_free(uri);
  if (!ok) {
    if (erro) g_error_free(erro);
    return base::falha(
        fmt::format("Não consegui abrir a pasta no gerenciador de arquivos. Ela está em {}", pasta.string()));
  }
  return {};
}

base::Resultado<void> AplicativoGtk::ajustar_inicio_com_sistema(bool ativo) {
  const fs::path& executavel = caminho_do_programa();
  if (executavel.empty()) return base::falha("não sei onde está o programa");
  return ajustar_entrada_inicio(pasta_configuracao_usuario(), config_.id, executavel, ativo);
}

std::optional<std::string> AplicativoGtk::carregar_token() { return config_.servicos.carregar_token(); }

bool AplicativoGtk::pareado() {
  // The remembered token answers when that service is set; otherwise the token is loaded, and
  // having one counts as paired.
  if (config_.servicos.token_lembrado) return config_.servicos.token_lembrado().pareado();
  return carregar_token().has_value();
}

void AplicativoGtk::mostrar_janela_principal() {
  no_thread_principal([this] {
    // Tested when the lambda runs, not when it is queued, since the window may have been released
    // in between.
    if (janela_) janela_->mostrar();
  });
}

void AplicativoGtk::reiniciar() {
  // Set before the loop is told to stop, so whoever asks reinicio_pedido after executar returns
  // sees it. Nothing is started here.
  reiniciar_ = true;
  sair(0);
}

void AplicativoGtk::sair(int codigo) {
  // Stored before the quit is requested, so executar finds it once the loop ends. The last call
  // wins: sair(3) followed by sair(0) gives 0.
  codigo_saida_ = codigo;
  no_thread_principal([this] {
    if (aplicacao_) g_application_quit(G_APPLICATION(aplicacao_));
  });
}

}  // namespace lexoria::app
