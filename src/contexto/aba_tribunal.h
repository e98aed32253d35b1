#pragma once
// The court tab of a court's running Chrome. The user may close it while
// that Chrome lives; a new tab in the same Chrome then takes its place, so
// the court's login (the profile's cookies and the browser's session
// cookies alike) carries on and the court does not fail until a restart.

#include "base/erro.h"
#include "src/navegador/chrome.h"

namespace lexoria {

// Leaves a court tab that still exists as it is. A closed one is replaced by
// a new blank tab in the same browser, prepared like the first (the bearer
// hook), under the brake rules the browser's brake task already judges by.
// A session without a browser is left alone; an error when the browser
// cannot be asked or refuses a new tab.
Tarefa<base::Resultado<void>> garantir_aba_tribunal(SessaoChrome& sessao);

}  // namespace lexoria
