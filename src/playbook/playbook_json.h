/*
 * Describes to the shared JSON code how playbook enums and records map to JSON. Enum tables pair
 * each exact, case-sensitive name with its value; record tables bind keys to members and say which
 * may be absent. A playbook's table reaches those of its steps and interdictions through its
 * member types.
 */
#pragma once
// The JSON forms of playbooks: one field table per record.

#include "base/json_record.h"
#include "src/playbook/playbook.h"

template <>
struct base::EnumeracaoJson<lexoria::Acao> {
  static constexpr std::array variantes = {
      std::pair{std::string_view("navegar"), lexoria::Acao::navegar},
      std::pair{std::string_view("clicar"), lexoria::Acao::clicar},
      std::pair{std::string_view("digitar"), lexoria::Acao::digitar},
      std::pair{std::string_view("esperar"), lexoria::Acao::esperar},
      std::pair{std::string_view("extrair"), lexoria::Acao::extrair},
      std::pair{std::string_view("baixar"), lexoria::Acao::baixar},
      std::pair{std::string_view("pdpj"), lexoria::Acao::pdpj},
  };
};

template <>
struct base::EnumeracaoJson<lexoria::Senao> {
  static constexpr std::array variantes = {
      std::pair{std::string_view("cartografar"), lexoria::Senao::cartografar},
      std::pair{std::string_view("pedir_intervencao"), lexoria::Senao::pedir_intervencao},
  };
};

template <>
struct base::RegistroJson<lexoria::Passo> {
  using P = lexoria::Passo;
  static constexpr std::string_view nome = "Passo";
  // Order matters, because a step may also be an array read by position:
  // `["digitar","#campo",null,"{{numero}}"]` sets `acao`, `seletor` and `valor`, leaving `url`
  // empty and the rest at their defaults.
  static constexpr auto campos = std::tuple{
      base::obrigatorio("acao", &P::acao),
      base::padrao("seletor", &P::seletor),
      base::padrao("url", &P::url),
      base::padrao("valor", &P::valor),
      base::padrao("espera", &P::espera),
      base::padrao("teto_ms", &P::teto_ms),
      base::padrao("senao", &P::senao),
      base::padrao("como", &P::como),
      base::padrao("destino", &P::destino),
  };
};

template <>
struct base::RegistroJson<lexoria::Interdicoes> {
  using I = lexoria::Interdicoes;
  static constexpr std::string_view nome = "Interdicoes";
  static constexpr auto campos = std::tuple{
      base::padrao("nunca_clicar", &I::nunca_clicar),
      base::padrao("nunca_texto", &I::nunca_texto),
      base::padrao("nunca_url", &I::nunca_url),
      base::padrao("so_leitura", &I::so_leitura),
  };
};

template <>
struct base::RegistroJson<lexoria::Playbook> {
  using P = lexoria::Playbook;
  static constexpr std::string_view nome = "Playbook";
  // A playbook without `interdicoes` still loads, as `["t",1,{}]` does, but with empty rules, so
  // `checar_url` and `checar_clique` then refuse everything.
  static constexpr auto campos = std::tuple{
      base::obrigatorio("tribunal", &P::tribunal),
      base::obrigatorio("versao", &P::versao),
      base::obrigatorio("fluxos", &P::fluxos),
      base::padrao("interdicoes", &P::interdicoes),
  };
};
