#pragma once
// The program's entry: builds the shell with the given services and runs it
// until the exit sequence is done, then ends the process with the exit
// status. The real services are wired in ligacao.cpp.

#include "src/app/aplicativo_gtk.h"

namespace lexoria::app {

[[noreturn]] void iniciar_aplicativo(ConfigAplicativo config);

// The program's own services and command bodies.
ConfigAplicativo config_do_programa();

}  // namespace lexoria::app
