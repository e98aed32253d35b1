/*
 * Builds the GTK tray menu and its indicator, and turns each menu click into one callback with the
 * item's id. The id travels on the widget itself, so a single handler serves the whole table.
 * Label changes and the release of an item are handed to the GTK main thread, whichever thread
 * asks for them.
 */
#include "src/app/bandeja.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "src/app/principal.h"

namespace lexoria::app {

namespace {

struct DefinicaoItem {
  const char* id;
  const char* texto;
};

// Table order is menu order. criar looks for the id "drive_alternar", so renaming it here alone
// would hand registrar_item a null pointer.
constexpr std::array<DefinicaoItem, 4> ITENS = {{
    {"abrir", "Abrir Lexoria Helper"},
    {"drive_abrir", "Abrir Lexoria Drive"},
    {"drive_alternar", "Montar Drive"},
    {"sair", "Sair"},
}};

}  // namespace

ItemBandejaGtk::ItemBandejaGtk(GtkMenuItem* item) : item_(GTK_MENU_ITEM(g_object_ref(item))) {}

ItemBandejaGtk::~ItemBandejaGtk() {
  // The pointer is copied out so the lambda does not touch this object, which may be gone when it
  // runs.
  GtkMenuItem* item = item_;
  no_thread_principal([item] { g_object_unref(item); });
}

base::Resultado<void> ItemBandejaGtk::definir_texto(std::string_view texto) {
  // The extra reference keeps the widget alive until the lambda has set the label and released it.
  GtkMenuItem* item = GTK_MENU_ITEM(g_object_ref(item_));
  no_thread_principal([item, t = std::string(texto)] {
    gtk_menu_item_set_label(item, t.c_str());
    g_object_unref(item);
  });
  return {};
}

base::Resultado<std::unique_ptr<Bandeja>> Bandeja::criar(
    std::string_view id_aplicativo, const std::filesystem::path& pasta_icone, std::string_view nome_icone,
    std::function<void(std::string_view id)> ao_clicar,
    const std::function<void(std::shared_ptr<ItemBandeja>)>& registrar_item) {
  std::unique_ptr<Bandeja> b(new Bandeja());
  b->ao_clicar_ = std::move(ao_clicar);
  b->menu_ = gtk_menu_new();
  if (!b->menu_) return base::falha("não consegui criar o menu da bandeja");
  // A new widget starts with a floating reference; sinking it makes this object an owner, matched
  // by the unref in the destructor.
  g_object_ref_sink(b->menu_);

  std::shared_ptr<ItemBandeja> item_drive;
  for (const auto& def : ITENS) {
    GtkWidget* item = gtk_menu_item_new_with_label(def.texto);
    if (!item) return base::falha(fmt::format("não consegui criar o item {} da bandeja", def.id));
    // The ids are string literals that live as long as the program, so no copy or free function is
    // needed.
    g_object_set_data(G_OBJECT(item), "lexoria-id", const_cast<char*>(def.id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer dados) {
                       auto* self = static_cast<Bandeja*>(dados);
                       auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "lexoria-id"));
                       if (id && self->ao_clicar_) self->ao_clicar_(id);
                     }),
                     b.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(b->menu_), item);
    gtk_widget_show(item);
    if (std::string_view(def.id) == "drive_alternar") {
      item_drive = std::make_shared<ItemBandejaGtk>(GTK_MENU_ITEM(item));
    }
  }
  registrar_item(std::move(item_drive));

  b->indicador_ = app_indicator_new_with_path(std::string(id_aplicativo).c_str(), std::string(nome_icone).c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                              pasta_icone.c_str());
  if (!b->indicador_) return base::falha("não consegui criar o ícone da bandeja");
  app_indicator_set_status(b->indicador_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(b->indicador_, GTK_MENU(b->menu_));
  return b;
}

Bandeja::~Bandeja() {
  // Either pointer is still null when criar fails early, since this destructor also cleans up a
  // half-built tray.
  if (indicador_) g_object_unref(indicador_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

}  // namespace lexoria::app
