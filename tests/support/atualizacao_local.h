#pragma once
// The release feed on the stand-in service: GET {prefix}/latest.json
// answers the feed a test set (404 while none is), and GET
// /atualizacoes/{nome} the packages published. Both are public.
//
// Thread-safe: handlers run on the service's worker threads.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/servico_local.h"

namespace lexoria::teste {

class AtualizacaoLocal {
 public:
  static constexpr std::string_view kPrefixo = "/api/v1/agent";

  static std::shared_ptr<AtualizacaoLocal> instalar(ServicoLocal& servico,
                                                    std::string prefixo = std::string(kPrefixo));

  std::string url_feed() const;
  std::string caminho_feed() const { return prefixo_ + "/latest.json"; }

  // Serves `bytes` as a package and returns its URL.
  std::string publicar_pacote(const std::string& nome, std::string bytes);
  // The feed's body; nullopt: 404.
  void definir_feed(std::optional<nlohmann::json> feed);

  // A feed of one version with one platform's package; `minisig` is the
  // signature file's text (the feed carries its Base64).
  static nlohmann::json feed(const std::string& versao, const std::string& plataforma,
                             const std::string& url, std::string_view minisig);

 private:
  AtualizacaoLocal(ServicoLocal& servico, std::string prefixo)
      : servico_(servico), prefixo_(std::move(prefixo)) {}

  ServicoLocal& servico_;
  const std::string prefixo_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::optional<nlohmann::json> feed_;
  std::map<std::string, std::string> pacotes_;
};

}  // namespace lexoria::teste
