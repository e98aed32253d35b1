#pragma once
// Small file helpers for the platform layers: private folders for one
// user's secrets and browser profiles, and whole-file reads. Blocking.

#include <filesystem>
#include <string>

#include "base/erro.h"

namespace lexoria::plataforma {

// Creates `pasta` with mode 0700 when it is missing (its missing parents
// with the usual mode). An existing folder is left as it is.
base::Resultado<void> criar_pasta_privada(const std::filesystem::path& pasta);

// The whole content of a file; a missing file fails with `not_found`.
base::Resultado<std::string> ler_arquivo(const std::filesystem::path& arquivo);

}  // namespace lexoria::plataforma
