#pragma once
// The tray icon (a StatusNotifierItem through ayatana-appindicator) and its
// menu of four items, in this order: "Abrir Lexoria Helper", "Abrir Lexoria
// Drive", "Montar Drive" (relabelled by the Drive side) and "Sair".
// Built and used on the GTK main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/erro.h"
#include "src/app/aplicativo.h"

typedef struct _AppIndicator AppIndicator;

namespace lexoria::app {

// A menu item whose label may be set from any thread.
class ItemBandejaGtk final : public ItemBandeja {
 public:
  explicit ItemBandejaGtk(GtkMenuItem* item);
  ~ItemBandejaGtk() override;
  base::Resultado<void> definir_texto(std::string_view texto) override;

 private:
  GtkMenuItem* item_;
};

class Bandeja {
 public:
  // `ao_clicar` gets the clicked item's id: "abrir", "drive_abrir",
  // "drive_alternar" or "sair". `pasta_icone` holds the icon theme folder
  // where the tray icon named `nome_icone` was written. `registrar_item`
  // gets the "drive_alternar" item once the menu exists, before the icon is
  // built.
  static base::Resultado<std::unique_ptr<Bandeja>> criar(
      std::string_view id_aplicativo, const std::filesystem::path& pasta_icone, std::string_view nome_icone,
      std::function<void(std::string_view id)> ao_clicar,
      const std::function<void(std::shared_ptr<ItemBandeja>)>& registrar_item);
  ~Bandeja();

 private:
  Bandeja() = default;
  AppIndicator* indicador_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(std::string_view)> ao_clicar_;
};

}  // namespace lexoria::app
