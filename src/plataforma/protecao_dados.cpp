/*
 * Encrypts small byte strings with libsodium's secretbox under a key kept in a file. Protected
 * data is laid out as the mark, a random nonce, then the authentication tag and ciphertext.
 * `proteger` reads the key and creates it only when it is absent; `desproteger` checks the mark
 * first and only ever reads the key. The key is loaded from the file for each operation and is not
 * kept in the object, so separate instances and processes using the same file work together.
 */
#include "src/plataforma/protecao_dados.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"
#include "agent/drive-core/src/config/known_folders.h"
#include "base/servico.h"
#include "src/plataforma/arquivos.h"

namespace lexoria::plataforma {

namespace {

// 0xFF never starts (nor appears in) UTF-8 text.
constexpr std::string_view MARCA = "\xFFLXP\x01";
constexpr std::size_t TAMANHO_CHAVE = crypto_secretbox_KEYBYTES;

void iniciar_sodium() {
  // libsodium must be initialised before its other functions are used; the static makes this
  // happen once per process, at the first construction.
  [[maybe_unused]] static const int iniciado = sodium_init();
}

class ProtecaoComChave final : public ProtecaoDados {
 public:
  explicit ProtecaoComChave(std::filesystem::path arquivo) : arquivo_(std::move(arquivo)) {
    iniciar_sodium();
  }

  base::Resultado<std::string> proteger(std::string_view dados) override {
    auto chave = ler_chave();
    // Only an absent key leads to a new one. An unreadable key or one of the wrong size is
    // reported instead, because replacing it would make everything protected under it unreadable.
    if (!chave && chave.error().e(base::TipoErro::not_found)) chave = criar_chave();
    if (!chave) return std::unexpected(std::move(chave.error()));

    std::string saida(MARCA);
    const std::size_t inicio_nonce = saida.size();
    // Sized once, before any pointer into the buffer is taken. For the 13 bytes of "token secreto"
    // the result has 5 + 24 + 16 + 13 = 58 bytes.
    saida.resize(inicio_nonce + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                 dados.size());
    auto* nonce = reinterpret_cast<unsigned char*>(saida.data() + inicio_nonce);
    // A nonce must not repeat under the same key, so each call draws a new one; protecting the
    // same text twice gives different bytes.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    // Writes the 16-byte tag followed by the ciphertext, right after the nonce.
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(dados.data()), dados.size(),
                          nonce, reinterpret_cast<const unsigned char*>(chave->data()));
    sodium_memzero(chave->data(), chave->size());
    return saida;
  }

  base::Resultado<std::optional<std::string>> desproteger(std::string_view dados) override {
    // Decided before the key is touched, so unprotected text, empty input included, is recognised
    // even when there is no key.
    if (!dados.starts_with(MARCA)) return std::optional<std::string>();
    dados.remove_prefix(MARCA.size());
    // Keeps the unsigned subtractions below from wrapping around. Exactly 40 bytes after the mark
    // is valid: it is a protected empty string.
    if (dados.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      return base::falha("dados protegidos incompletos");
    auto chave = ler_chave();
    if (!chave) return std::unexpected(std::move(chave.error()));
    const auto* nonce = reinterpret_cast<const unsigned char*>(dados.data());
    const auto* cifra = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t tamanho_cifra = dados.size() - crypto_secretbox_NONCEBYTES;
    // The plaintext is shorter than its box by the tag: 53 bytes after the mark leave 29 of box
    // and 13 of text.
    std::string claro(tamanho_cifra - crypto_secretbox_MACBYTES, '\0');
    const int ok = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(claro.data()), cifra, tamanho_cifra, nonce,
        reinterpret_cast<const unsigned char*>(chave->data()));
    sodium_memzero(chave->data(), chave->size());
    // Looked at only after the key is wiped, so both outcomes clear it. A wrong key and altered
    // bytes fail the same tag check and cannot be told apart.
    if (ok != 0)
      return base::falha("os dados protegidos não abrem com a chave deste usuário");
    return std::optional<std::string>(std::move(claro));
  }

 private:
  base::Resultado<std::string> ler_chave() const {
    auto chave = ler_arquivo(arquivo_);
    if (!chave) {
      // The kind is passed on because `proteger` creates a key on `not_found` alone.
      if (chave.error().e(base::TipoErro::not_found))
        return base::falha("chave de proteção ausente", base::TipoErro::not_found);
      return base::falha(fmt::format("chave de proteção ilegível: {}", chave.error().mensagem()));
    }
    // secretbox reads exactly 32 bytes through a bare pointer, so no other size may get past here.
    if (chave->size() != TAMANHO_CHAVE)
      return base::falha(fmt::format("chave de proteção inválida em {}", arquivo_.string()));
    return chave;
  }

  // A fresh key, published with link() so that two processes making one at
  // the same moment agree on the first, and no data protected under a key
  // that lost the race is left unreadable.
  base::Resultado<std::string> criar_chave() const {
    if (auto r = criar_pasta_privada(arquivo_.parent_path()); !r)
      return std::unexpected(std::move(r.error()));
    std::string chave(TAMANHO_CHAVE, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(chave.data()));
    const auto temporario = drive_core::temporary_sibling(arquivo_);
    // The key is complete and has mode 0600 before it gets its final name; the link shares the
    // inode and so the mode. link() works only within one filesystem, so the temporary cannot live
    // on another one.
    auto gravado = drive_core::replace_file_with_bytes(temporario, chave, 0600);
    sodium_memzero(chave.data(), chave.size());
    if (!gravado) {
      return base::falha(fmt::format("não consegui gravar a chave de proteção {}: {}",
                                     arquivo_.string(), gravado.error().mensagem()));
    }
    // Unlike rename(), link() never replaces an existing name: it fails with EEXIST when another
    // process was first. errno is saved before unlink() can change it.
    const int ligado = ::link(temporario.c_str(), arquivo_.c_str());
    const int numero = errno;
    ::unlink(temporario.c_str());
    if (ligado != 0 && numero != EEXIST) {
      return base::falha(fmt::format("não consegui gravar a chave de proteção {}: {}",
                                     arquivo_.string(),
                                     drive_core::system_error(numero).mensagem()));
    }
    // Reads the file back instead of returning the key made here, so the loser of the race uses
    // the winner's key.
    return ler_chave();
  }

  std::filesystem::path arquivo_;
};

// Stands in when the user's data folder is unknown: nothing can be kept.
class ProtecaoIndisponivel final : public ProtecaoDados {
 public:
  base::Resultado<std::string> proteger(std::string_view) override {
    return base::falha("a pasta de dados do usuário é desconhecida");
  }
  base::Resultado<std::optional<std::string>> desproteger(std::string_view dados) override {
    // Unprotected text is still recognised, since that takes no key.
    if (!dados.starts_with(MARCA)) return std::optional<std::string>();
    return base::falha("a pasta de dados do usuário é desconhecida");
  }
};

}  // namespace

std::shared_ptr<ProtecaoDados> protecao_com_chave(std::filesystem::path arquivo_chave) {
  return std::make_shared<ProtecaoComChave>(std::move(arquivo_chave));
}

std::optional<std::filesystem::path> arquivo_chave_padrao() {
  auto dados = drive_core::system_known_folders().local_data_folder();
  if (!dados) return std::nullopt;
  return *dados / std::string(base::ID_APLICATIVO) / "chave-protecao";
}

std::shared_ptr<ProtecaoDados> protecao_do_sistema() {
  // The folder is looked up once per process, so the choice made on the first call stays, even
  // when it is the unavailable one.
  static const std::shared_ptr<ProtecaoDados> protecao = [] {
    auto arquivo = arquivo_chave_padrao();
    if (!arquivo) return std::shared_ptr<ProtecaoDados>(std::make_shared<ProtecaoIndisponivel>());
    return protecao_com_chave(std::move(*arquivo));
  }();
  return protecao;
}

}  // namespace lexoria::plataforma
