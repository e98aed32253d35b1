// The desktop tests' entry: a display and a private session bus come first,
// then GTK, then the tests.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "tests/desktop/ambiente_desktop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!lexoria::teste::AmbienteDesktop::preparar() && !gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "GTK não abriu a tela\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
