#pragma once
// Running code on the GTK main thread from any thread. GTK and WebKit may be
// touched only there; tasks on the runtime hand their GTK work over with
// `no_thread_principal`.

#include <functional>
#include <utility>

#include <glib.h>

namespace lexoria::app {

// Runs `f` at the next turn of the loop on the default main context, even
// when called on the main thread. (g_main_context_invoke would run it at once
// on a worker that finds the context momentarily unowned, for instance while
// the main thread waits in the exit sequence.)
inline void no_thread_principal(std::function<void()> f) {
  auto* caixa = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer dados) -> gboolean {
        (*static_cast<std::function<void()>*>(dados))();
        return G_SOURCE_REMOVE;
      },
      caixa, [](gpointer dados) { delete static_cast<std::function<void()>*>(dados); });
}

}  // namespace lexoria::app
