#pragma once
// The JSON form of job results: one field table per record, in the order
// the service reads their keys.

#include "base/json_record.h"
#include "src/registros/resultado.h"

template <>
struct base::EnumeracaoJson<lexoria::Modo> {
  static constexpr std::array variantes = {
      std::pair{std::string_view("playbook"), lexoria::Modo::playbook},
      std::pair{std::string_view("cartografia"), lexoria::Modo::cartografia},
  };
};

template <>
struct base::RegistroJson<lexoria::Metricas> {
  using M = lexoria::Metricas;
  static constexpr std::string_view nome = "Metricas";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("duracao_ms", &M::duracao_ms),
      base::obrigatorio("modo", &M::modo),
      base::obrigatorio("passos_executados", &M::passos_executados),
      base::opcional("passo_que_quebrou", &M::passo_que_quebrou),
      base::obrigatorio("pecas_baixadas", &M::pecas_baixadas),
      base::obrigatorio("bytes_baixados", &M::bytes_baixados),
      base::opcional("interdicao_atingida", &M::interdicao_atingida),
  };
};

template <>
struct base::RegistroJson<lexoria::ResultadoJob> {
  using R = lexoria::ResultadoJob;
  static constexpr std::string_view nome = "ResultadoJob";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("ok", &R::ok),
      base::opcional("resultado", &R::resultado),
      base::opcional("erro", &R::erro),
      base::obrigatorio("metricas", &R::metricas),
  };
};

namespace lexoria {

// The body of a result post: one compact object, every key present.
std::string escrever_resultado_job(const ResultadoJob& resultado);

}  // namespace lexoria
