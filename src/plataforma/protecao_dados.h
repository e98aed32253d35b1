#pragma once
// Per-user protection of small secrets kept in files (the device token's
// fallback file): only the same user on the same computer can read them
// back. On Windows this is the data-protection API; here it is libsodium's
// secretbox under a random key kept in a file of the user's data folder
// (folder 0700, key 0600), made on the first protection.
//
// Protected data starts with a mark that no UTF-8 text can start with, so a
// reader can tell it from a file that holds its text unprotected.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace lexoria::plataforma {

class ProtecaoDados {
 public:
  virtual ~ProtecaoDados() = default;

  // The protected form of `dados`. May create the key.
  virtual base::Resultado<std::string> proteger(std::string_view dados) = 0;

  // The original of data made by `proteger`; nullopt when `dados` does not
  // carry the mark (it was written unprotected). An error when it carries
  // the mark but cannot be opened here: another user's or another
  // computer's data, a missing key, damaged bytes. Never creates the key.
  virtual base::Resultado<std::optional<std::string>> desproteger(
      std::string_view dados) = 0;
};

// Keeps its key in `arquivo_chave`, creating the file (and its folder,
// 0700) on the first `proteger`.
std::shared_ptr<ProtecaoDados> protecao_com_chave(std::filesystem::path arquivo_chave);

// The key file of this system's protection inside the user's local data
// folder, or nullopt when that folder is unknown.
std::optional<std::filesystem::path> arquivo_chave_padrao();

// This system's protection: the key in `arquivo_chave_padrao()`. With no
// known data folder every `proteger` fails and nothing protected opens.
std::shared_ptr<ProtecaoDados> protecao_do_sistema();

}  // namespace lexoria::plataforma
