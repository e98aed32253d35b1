#pragma once
// A credential store in memory for tests, which can be switched off to play
// store without access or a platform failure, or locked to play a keyring
// that holds the entry but does not open it yet.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "src/plataforma/cofre_credenciais.h"

namespace lexoria::plataforma {

class CofreFalso final : public CofreCredenciais {
 public:
  base::Resultado<std::string> ler(std::string_view s, std::string_view u) override {
    std::lock_guard t(m_);
    if (desligado_) return base::falha("cofre falso desligado");
    auto it = itens_.find({std::string(s), std::string(u)});
    if (it == itens_.end()) return base::falha("sem item", base::TipoErro::not_found);
    if (trancado_) return base::falha("cofre falso trancado", base::TipoErro::transitorio);
    return it->second;
  }
  base::Resultado<void> gravar(std::string_view s, std::string_view u,
                               std::string_view segredo) override {
    std::lock_guard t(m_);
    if (desligado_) return base::falha("cofre falso desligado");
    if (trancado_) return base::falha("cofre falso trancado");
    itens_[{std::string(s), std::string(u)}] = std::string(segredo);
    return {};
  }
  base::Resultado<void> apagar(std::string_view s, std::string_view u) override {
    std::lock_guard t(m_);
    if (desligado_) return base::falha("cofre falso desligado");
    itens_.erase({std::string(s), std::string(u)});
    return {};
  }
  void desligar(bool desligado = true) {
    std::lock_guard t(m_);
    desligado_ = desligado;
  }
  // Locked: entries are found but their secrets are not given.
  void trancar(bool trancado = true) {
    std::lock_guard t(m_);
    trancado_ = trancado;
  }

 private:
  std::mutex m_;
  bool desligado_ = false;  // guarded by m_
  bool trancado_ = false;   // guarded by m_
  std::map<std::pair<std::string, std::string>, std::string> itens_;  // guarded by m_
};

}  // namespace lexoria::plataforma
