#pragma once
// The window `main`: a fixed-size GTK window holding a WebKit view of the
// page built into the program. The page is served through the `lexoria:`
// scheme with the content-security policy as a response header, and calls
// the agent through two script-message handlers with reply: `comando` (the
// front end's commands) and `abridor` (the service's panel in the browser),
// and a third, `sair`, only where the window must offer the way out that
// the tray would.
//
// Everything here runs on the GTK main thread; replies may be handed over
// from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/erro.h"
#include "src/app/comandos.h"

namespace lexoria::app {

inline constexpr std::string_view TITULO_JANELA = "Lexoria Helper";
inline constexpr int LARGURA_JANELA = 640;
inline constexpr int ALTURA_JANELA = 580;
inline constexpr std::string_view ENDERECO_PAGINA = "lexoria://app/index.html";

struct ConfigJanela {
  // The service's device page, shown by the page's panel buttons.
  std::string endereco_painel;
  // Text of the footer's version.
  std::string versao;
  // The Content-Security-Policy header sent with every file of the page.
  std::string politica_seguranca;
  // Takes every `comando` call; must answer each one exactly once.
  std::function<void(Invocacao)> ao_comando;
  // Opens an address in the default browser.
  std::function<base::Resultado<void>(std::string_view url)> abrir_url;
  // When set, the page offers "Sair" and its click calls this.
  std::function<void()> ao_sair;
};

class JanelaPrincipal {
 public:
  // Builds the window hidden and starts loading the page.
  explicit JanelaPrincipal(ConfigJanela config);
  ~JanelaPrincipal();
  JanelaPrincipal(const JanelaPrincipal&) = delete;
  JanelaPrincipal& operator=(const JanelaPrincipal&) = delete;

  GtkWindow* janela() const { return janela_; }
  WebKitWebView* visao() const { return visao_; }

  // Shows the window, restores it from the minimized state and focuses it.
  void mostrar();
  void ocultar();

 private:
  struct Ponte;
  ConfigJanela config_;
  GtkWindow* janela_ = nullptr;
  WebKitWebView* visao_ = nullptr;
  WebKitWebContext* contexto_ = nullptr;
  WebKitUserContentManager* conteudo_ = nullptr;
};

// The policy: the page's own files, inline styles and data: images only;
// connections to itself, the service and the court portals.
std::string politica_da_pagina(std::string_view origem_servico);

}  // namespace lexoria::app
