/*
 * Shows the program's page in a GTK window with a WebKit view and connects it to the native side.
 * The page's files come from resources compiled into the program, served under the `lexoria`
 * scheme with a content security policy. Script messages arrive as signals in `Ponte`, which hands
 * them to the callbacks in `config_` and answers through a shared `Resposta`, on the main thread
 * even when a command finishes elsewhere. The callbacks hold a raw pointer to the window object,
 * so it must keep its address, and its destructor disconnects the signals before taking the
 * widgets down.
 */
#include "src/app/janela.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "src/app/principal.h"

// The page's files, compiled into the program (recursos_ui.c).
extern "C" GResource* lexoria_ui_get_resource(void);

namespace lexoria::app {

namespace {

// Joined directly with the request path, which brings its own slash: `/index.html` becomes
// `/br/com/lexoria/helper/ui/index.html`.
constexpr const char* PASTA_RECURSOS = "/br/com/lexoria/helper/ui";

// Court-portal origins the page may connect to besides the service.
constexpr const char* ORIGENS_TRIBUNAIS = "https://*.jus.br https://*.tjsp.jus.br https://*.tjrj.jus.br https://*.tjmg.jus.br";

// Replaces each occurrence in place. The search resumes after the inserted text, so a value that
// contains the marker is not expanded again. `marca` must not be empty, since an empty one matches
// at every position and the loop would not end.
void substituir(std::string& texto, std::string_view marca, std::string_view valor) {
  for (auto pos = texto.find(marca); pos != std::string::npos; pos = texto.find(marca, pos + valor.size())) {
    texto.replace(pos, marca.size(), valor);
  }
}

// Works character by character, so the ampersands it emits are not escaped again: `a&"b` becomes
// `a&amp;&quot;b`. Single quotes pass through, so the result belongs inside double quotes.
std::string escapar_atributo(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '"': r += "&quot;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      default: r += c;
    }
  }
  return r;
}

const char* tipo_do_arquivo(std::string_view caminho) {
  if (caminho.ends_with(".html")) return "text/html";
  if (caminho.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

// One pending reply to the page. The reply and its JavaScript context are
// released on the main thread, whichever thread drops the last handle.
struct Resposta {
  WebKitScriptMessageReply* resposta;
  JSCContext* contexto;
  bool enviada = false;

  // Takes its own references, because the signal handler only borrows both objects and the answer
  // may come long after it returned.
  Resposta(WebKitScriptMessageReply* r, JSCContext* c)
      : resposta(webkit_script_message_reply_ref(r)), contexto(JSC_CONTEXT(g_object_ref(c))) {}
  // A reply dropped unanswered still gets an error here; otherwise the page's promise would stay
  // pending for good.
  ~Resposta() {
    if (!enviada) webkit_script_message_reply_return_error_message(resposta, "sem resposta do Lexoria Helper");
    webkit_script_message_reply_unref(resposta);
    g_object_unref(contexto);
  }

  // Must run on the main thread and at most once per reply. An error rejects the page's promise
  // with its text, a value resolves it.
  void enviar(const RespostaComando& r) {
    enviada = true;
    if (!r) {
      webkit_script_message_reply_return_error_message(resposta, r.error().c_str());
      return;
    }
    // The `replace` handler turns invalid UTF-8 into the replacement character; the default
    // handler would throw, and the page would not get its value.
    const std::string json = r->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* valor = jsc_value_new_from_json(contexto, json.c_str());
    webkit_script_message_reply_return_value(resposta, valor);
    g_object_unref(valor);
  }
};

using RespostaCompartilhada = std::shared_ptr<Resposta>;

// The custom deleter posts the destruction to the main thread, so a worker may safely hold the
// last handle. The context is taken from the message value and kept alive by `Resposta`.
RespostaCompartilhada guardar_resposta(WebKitScriptMessageReply* r, JSCValue* valor) {
  return RespostaCompartilhada(new Resposta(r, jsc_value_get_context(valor)), [](Resposta* p) {
    no_thread_principal([p] { delete p; });
  });
}

// Returns null when the value has no JSON form or does not parse. Parsing is told not to throw,
// since an exception must not cross the C signal code that called the handler.
nlohmann::json ler_mensagem(JSCValue* valor) {
  char* texto = jsc_value_to_json(valor, 0);
  if (!texto) return nullptr;
  auto j = nlohmann::json::parse(texto, nullptr, false);
  g_free(texto);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

}  // namespace

// Static functions with the C signatures GLib and WebKit expect. Those that need the window
// receive it as `dados`.
struct JanelaPrincipal::Ponte {
  static void servir(WebKitURISchemeRequest* pedido, gpointer dados) {
    auto* self = static_cast<JanelaPrincipal*>(dados);
    std::string caminho = webkit_uri_scheme_request_get_path(pedido);
    if (caminho.empty() || caminho == "/") caminho = "/index.html";
    GError* erro = nullptr;
    GBytes* bytes = nullptr;
    // A path with `..` anywhere skips the lookup and ends as not found. In that case `erro` stays
    // null, which is why it is tested before being freed.
    if (caminho.find("..") == std::string::npos) {
      bytes = g_resource_lookup_data(lexoria_ui_get_resource(), (PASTA_RECURSOS + caminho).c_str(),
                                     G_RESOURCE_LOOKUP_FLAGS_NONE, &erro);
    }
    if (!bytes) {
      if (erro) g_error_free(erro);
      GError* nao_achou = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s não existe", caminho.c_str());
      webkit_uri_scheme_request_finish_error(pedido, nao_achou);
      g_error_free(nao_achou);
      return;
    }
    // Only the index page has its markers filled in; other files go out as stored. The text is
    // copied into a string first, so the original bytes can be released and replaced by a new
    // block.
    if (caminho == "/index.html") {
      gsize n = 0;
      auto* dados_html = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      std::string html(dados_html, n);
      substituir(html, "@ENDERECO_PAINEL@", escapar_atributo(self->config_.endereco_painel));
      substituir(html, "@VERSAO@", escapar_atributo(self->config_.versao));
      g_bytes_unref(bytes);
      bytes = g_bytes_new(html.data(), html.size());
    }
    // Read after the possible replacement, because filling in the markers changes the length, and
    // before this function gives up its reference to the bytes.
    const gsize tamanho = g_bytes_get_size(bytes);
    GInputStream* fluxo = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resposta = webkit_uri_scheme_response_new(fluxo, static_cast<gint64>(tamanho));
    g_object_unref(fluxo);
    webkit_uri_scheme_response_set_status(resposta, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resposta, tipo_do_arquivo(caminho));
    SoupMessageHeaders* cabecalhos = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(cabecalhos, "Content-Security-Policy", self->config_.politica_seguranca.c_str());
    soup_message_headers_append(cabecalhos, "Content-Type",
                                fmt::format("{}; charset=utf-8", tipo_do_arquivo(caminho)).c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(resposta, cabecalhos);
    webkit_uri_scheme_request_finish_with_response(pedido, resposta);
    g_object_unref(resposta);
  }

  // Handles a command message of the form `{"comando": ..., "argumentos": ...}`. Returning TRUE
  // claims the message even though the answer may come later.
  static gboolean comando(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* r,
                          gpointer dados) {
    auto* self = static_cast<JanelaPrincipal*>(dados);
    auto resposta = guardar_resposta(r, valor);
    nlohmann::json mensagem = ler_mensagem(valor);
    Invocacao inv;
    // A malformed message leaves the name empty and is still passed on, so it gets its answer the
    // same way as an unknown command. Without `argumentos` the arguments stay null.
    if (mensagem.is_object() && mensagem.contains("comando") && mensagem["comando"].is_string()) {
      inv.comando = mensagem["comando"].get<std::string>();
      if (auto it = mensagem.find("argumentos"); it != mensagem.end()) inv.argumentos = *it;
    }
    // May be called from any thread; the reply itself is sent from the main one. If the receiver
    // drops the invocation without answering, the last handle goes with it and the destructor of
    // `Resposta` reports the error.
    inv.responder = [resposta](RespostaComando rc) {
      no_thread_principal([resposta, rc = std::move(rc)] { resposta->enviar(rc); });
    };
    self->config_.ao_comando(std::move(inv));
    return TRUE;
  }

  // Opens a link outside the window. It answers before returning, on the thread that delivered the
  // signal, so it needs no hop.
  static gboolean abridor(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* r,
                          gpointer dados) {
    auto* self = static_cast<JanelaPrincipal*>(dados);
    auto resposta = guardar_resposta(r, valor);
    nlohmann::json mensagem = ler_mensagem(valor);
    if (!mensagem.is_object() || !mensagem.contains("url") || !mensagem["url"].is_string()) {
      resposta->enviar(std::unexpected(std::string("abridor: falta o endereço `url`")));
      return TRUE;
    }
    auto aberto = self->config_.abrir_url(mensagem["url"].get<std::string>());
    if (aberto) {
      resposta->enviar(nlohmann::ordered_json(nullptr));
    } else {
      resposta->enviar(std::unexpected(aberto.error().mensagem()));
    }
    return TRUE;
  }

  static gboolean sair(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* r, gpointer dados) {
    auto* self = static_cast<JanelaPrincipal*>(dados);
    // Answered before `ao_sair` runs, so the page has its reply whatever the exit does next.
    guardar_resposta(r, valor)->enviar(nlohmann::ordered_json(nullptr));
    self->config_.ao_sair();
    return TRUE;
  }

  // The page is the only thing this window shows: navigation elsewhere is
  // refused (links open through the opener instead).
  static gboolean decidir(WebKitWebView*, WebKitPolicyDecision* decisao, WebKitPolicyDecisionType tipo, gpointer) {
    // FALSE leaves the decision to WebKit's default; only navigation actions are filtered here.
    if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* acao = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decisao));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
    if (uri && std::string_view(uri).starts_with("lexoria://app/")) return FALSE;
    webkit_policy_decision_ignore(decisao);
    return TRUE;
  }

  // Closing only hides: the agent keeps running in the tray.
  static gboolean fechar(GtkWidget* janela, GdkEvent*, gpointer) {
    gtk_widget_hide(janela);
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
  }
};

// The order matters: the scheme is registered before the page loads, and each message signal is
// connected before its handler is registered, so no early message is lost. The window is built
// hidden and appears only through `mostrar`.
JanelaPrincipal::JanelaPrincipal(ConfigJanela config) : config_(std::move(config)) {
  // An ephemeral context keeps the page's storage in memory and writes no website data to disk.
  contexto_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(contexto_, "lexoria", &Ponte::servir, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(contexto_),
                                                        "lexoria");

  conteudo_ = webkit_user_content_manager_new();
  g_signal_connect(conteudo_, "script-message-with-reply-received::comando", G_CALLBACK(&Ponte::comando), this);
  g_signal_connect(conteudo_, "script-message-with-reply-received::abridor", G_CALLBACK(&Ponte::abridor), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(conteudo_, "comando", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(conteudo_, "abridor", nullptr);
  // The page shows its "Sair" button only when this handler exists.
  if (config_.ao_sair) {
    g_signal_connect(conteudo_, "script-message-with-reply-received::sair", G_CALLBACK(&Ponte::sair), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(conteudo_, "sair", nullptr);
  }

  // Both properties can be set only at construction, so the view is created with `g_object_new`.
  visao_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto_, "user-content-manager",
                                        conteudo_, nullptr));
  g_signal_connect(visao_, "decide-policy", G_CALLBACK(&Ponte::decidir), this);

  janela_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Holds a reference of our own, so `janela_` stays a valid pointer until the destructor releases
  // it, even after GTK has destroyed the widget.
  g_object_ref_sink(janela_);
  gtk_window_set_title(janela_, std::string(TITULO_JANELA).c_str());
  gtk_window_set_default_size(janela_, LARGURA_JANELA, ALTURA_JANELA);
  // A window that cannot be resized takes its size from its content, so the size is requested on
  // the view as well.
  gtk_widget_set_size_request(GTK_WIDGET(visao_), LARGURA_JANELA, ALTURA_JANELA);
  gtk_window_set_resizable(janela_, FALSE);
  gtk_window_set_role(janela_, "main");
  gtk_container_add(GTK_CONTAINER(janela_), GTK_WIDGET(visao_));
  gtk_widget_show(GTK_WIDGET(visao_));
  g_signal_connect(janela_, "delete-event", G_CALLBACK(&Ponte::fechar), this);

  webkit_web_view_load_uri(visao_, std::string(ENDERECO_PAGINA).c_str());
}

// Handlers are disconnected first, so tearing down the widgets cannot call back into an object
// that is going away. The view belongs to the window and goes with it, hence no separate release;
// its signals must be disconnected while it still exists.
JanelaPrincipal::~JanelaPrincipal() {
  g_signal_handlers_disconnect_by_data(conteudo_, this);
  g_signal_handlers_disconnect_by_data(visao_, this);
  g_signal_handlers_disconnect_by_data(janela_, this);
  gtk_widget_destroy(GTK_WIDGET(janela_));
  g_object_unref(janela_);
  g_object_unref(conteudo_);
  g_object_unref(contexto_);
}

// The three calls cover a window that is hidden, minimised or behind others.
void JanelaPrincipal::mostrar() {
  gtk_widget_show(GTK_WIDGET(janela_));
  gtk_window_deiconify(janela_);
  gtk_window_present(janela_);
}

void JanelaPrincipal::ocultar() { gtk_widget_hide(GTK_WIDGET(janela_)); }

// Anything not listed, scripts included, falls under `default-src 'self'`; only styles may be
// inline. `origem_servico` is inserted as given, so it must already be a valid source expression
// for the policy.
std::string politica_da_pagina(std::string_view origem_servico) {
  return fmt::format(
      "default-src 'self'; connect-src 'self' {} {}; img-src 'self' data:; style-src 'self' 'unsafe-inline'",
      origem_servico, ORIGENS_TRIBUNAIS);
}

}  // namespace lexoria::app
