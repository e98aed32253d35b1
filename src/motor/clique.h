#pragma once
// The click itself, held to the playbook's click rules at the point and the
// moment it lands. The probe judges the element a step names; what a press
// activates is whatever lies at the point when it arrives: a node deep in a
// shadow tree, a frame's content, the control of a label, or an element the
// page has just moved there. Each is judged, and the press is guarded in the
// page so that a change between the check and the press cancels it instead
// of activating something else.

#include <memory>

#include "src/motor/falha_passo.h"
#include "src/navegador/devtools.h"
#include "src/playbook/playbook.h"

namespace lexoria {

// Clicks the centre of the element's first content quad (scrolled into view
// when needed) with the left button. `Interdicao` when the node at that point
// or the one the press reaches is a never-click element ("nunca_clicar: {}"),
// lies outside the element (RECUSA_CLIQUE_DESVIADO), or cannot be seen from
// the page (a frame) while never-click rules exist (the first rule's text).
Tarefa<ResultadoPasso> clicar_no_ponto(Aba& aba, const Elemento& elemento, const Interdicoes& regras);

}  // namespace lexoria
