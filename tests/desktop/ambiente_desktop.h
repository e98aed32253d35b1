#pragma once
// A display and a private session bus for the desktop tests. When the
// process has no display, an Xvfb of its own is started; a dbus-daemon of
// its own is always started, so no test talks to the developer's session.
// Both end with the process.
//
// A machine without Xvfb or dbus-daemon skips the desktop tests, except
// in CI (CI=true), where they must run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/processo.h"

namespace lexoria::teste {

class AmbienteDesktop {
 public:
  // Prepares the display and the bus and exports DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and XDG_CONFIG_HOME; call it
  // before GTK starts. Returns why it could not, if so.
  static std::optional<std::string> preparar();
  // Why the desktop is missing, if it is (after `preparar`).
  static const std::optional<std::string>& falta();
  // A private folder for this test process.
  static const std::filesystem::path& pasta();
};

// Skips the test (or fails it in CI) when the desktop is missing.
#define EXIGIR_DESKTOP()                                                                   \
  do {                                                                                     \
    if (const auto& falta_ = ::lexoria::teste::AmbienteDesktop::falta()) {                 \
      if (::lexoria::teste::em_ci()) FAIL() << "desktop ausente no CI: " << *falta_;       \
      GTEST_SKIP() << *falta_;                                                             \
    }                                                                                      \
  } while (0)

bool em_ci();

// Runs a tool (xdotool, import) to its end; its standard output, or a
// failure naming the tool and its error output.
base::Resultado<std::string> ferramenta(const std::vector<std::string>& argv);

// Ids of the visible windows titled exactly `titulo` (xdotool search).
std::vector<std::string> janelas_visiveis(const std::string& titulo);

// Saves a screenshot of the window `id` as `nome` in the screenshots folder
// (LEXORIA_CAPTURAS, else <build folder>/screenshots) and returns its path.
base::Resultado<std::filesystem::path> capturar_janela(const std::string& id, const std::string& nome);

}  // namespace lexoria::teste
