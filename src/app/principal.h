#pragma once
// Running code on the GTK main thread from any thread. GTK and WebKit may be
// touched only there; tasks on the runtime hand their GTK work over with
// `no_thread_principal`.

#include <functional>
#include <utility>

#include <glib.h>

namespace lexoria::app {

// Runs `f` on the thread that runs the default main context: at once when
// called there, otherwise at the loop's next turn.
inline void no_thread_principal(std::function<void()> f) {
  auto* caixa = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer dados) -> gboolean {
        (*static_cast<std::function<void()>*>(dados))();
        return G_SOURCE_REMOVE;
      },
      caixa, [](gpointer dados) { delete static_cast<std::function<void()>*>(dados); });
}

}  // namespace lexoria::app
