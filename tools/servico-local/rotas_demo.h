#pragma once
// Read-only views the demo and its end-to-end check use to see what the
// agent did, under "/teste" (no bearer, like the other control routes):
//   GET /teste/pareamentos           the computers paired so far
//   GET /teste/portal/pedidos        every request the court portal received
//   GET /teste/drive/arquivo?caminho=P   a Drive file's bytes as stored
// The device tokens handed out stay out of these answers.

#include <memory>

#include "tests/support/drive_api.h"
#include "tests/support/pareamento_local.h"
#include "tests/support/portal_tribunal.h"
#include "tests/support/servico_local.h"

namespace lexoria::teste {

// `portal` may be null (started without --portal): its route then lists nothing.
void registrar_rotas_demo(ServicoLocal& servico, std::shared_ptr<DriveApiLocal> drive,
                          std::shared_ptr<PareamentoLocal> pareamento,
                          const PortalTribunalLocal* portal);

}  // namespace lexoria::teste
