#pragma once
// The Drive library's name for the shared error-as-value type.

#include "base/erro.h"

namespace drive_core {

template <class T>
using Result = base::Resultado<T>;

using base::Erro;
using base::TipoErro;

}  // namespace drive_core
