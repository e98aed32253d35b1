#pragma once
// What the rest of the agent asks of the desktop shell: the shared async
// runtime, managed state, notifications, the opener, launch at login, the
// stored device token, the main window and the exit. The GTK shell implements
// it; tests use `AplicativoFalso` (aplicativo_falso.h).
//
// Every call may come from any thread unless it says otherwise.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <boost/asio/any_io_executor.hpp>

#include "base/erro.h"

namespace lexoria::app {

// A tray menu item whose text the Drive side keeps in step with the mount.
class ItemBandeja {
 public:
  virtual ~ItemBandeja() = default;
  virtual base::Resultado<void> definir_texto(std::string_view texto) = 0;
};

class Aplicativo {
 public:
  virtual ~Aplicativo() = default;

  // The shared multi-threaded async runtime that tasks are spawned on.
  virtual boost::asio::any_io_executor executor() = 0;

  // A desktop notification; failures are the shell's to swallow.
  virtual void notificar(std::string_view titulo, std::string_view texto) = 0;
  // The opener: an http(s) URL in the browser, a folder in the file manager.
  virtual base::Resultado<void> abrir_url(std::string_view url) = 0;
  virtual base::Resultado<void> abrir_pasta(const std::filesystem::path& pasta) = 0;
  // Launch at login, switched on or off.
  virtual base::Resultado<void> ajustar_inicio_com_sistema(bool ativo) = 0;

  // The stored device token, if any (the token store's `carregar_token`).
  virtual std::optional<std::string> carregar_token() = 0;
  // Whether the computer is paired: a token is stored, or the store holds
  // one it cannot open yet (a locked keyring). Cheap enough for a poll.
  virtual bool pareado() { return carregar_token().has_value(); }

  // Shows, restores and focuses the window `main`.
  virtual void mostrar_janela_principal() = 0;
  // Ends the event loop with `codigo`; the exit sequence runs before the
  // process ends.
  virtual void sair(int codigo) = 0;

  // Managed state: one shared object per type, registered once at start-up
  // and found by type from any thread. `estado<T>()` is null before `gerenciar`.
  template <class T>
  void gerenciar(std::shared_ptr<T> valor) {
    std::lock_guard trava(mutex_estados_);
    estados_[std::type_index(typeid(T))] = std::move(valor);
  }
  template <class T>
  std::shared_ptr<T> estado() const {
    std::lock_guard trava(mutex_estados_);
    auto it = estados_.find(std::type_index(typeid(T)));
    if (it == estados_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_estados_;
  std::map<std::type_index, std::shared_ptr<void>> estados_;
};

}  // namespace lexoria::app
