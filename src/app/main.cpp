#include "src/app/programa.h"

int main() { lexoria::app::iniciar_aplicativo(lexoria::app::config_do_programa()); }
