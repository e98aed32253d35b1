#pragma once
// Writing JSON. Declared records come out compact, keys in declaration
// order, absent values as null; maps and parsed objects with keys in
// ascending byte order. Bytes that are not UTF-8 are replaced by U+FFFD
// rather than failing the write. Floats are written in the shortest form
// that reads back as the same double (`json::decimal_curto`), the form the
// error texts use too.

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_erro.h"
#include "base/json_record.h"

namespace base {

template <class T>
nlohmann::ordered_json para_json(const T& x) {
  return json::Valor<T>::escrever(x);
}

namespace json::detail {

template <class J>
bool tem_decimal(const J& v) {
  if (v.is_number_float()) return true;
  if (!v.is_structured()) return false;
  for (const auto& item : v) {
    if (tem_decimal(item)) return true;
  }
  return false;
}

template <class J>
std::string escrever_folha(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// nlohmann's layout (compact, or `recuo` blanks per level), with floats in
// the shortest form.
template <class J>
void escrever(const J& v, int recuo, int nivel, std::string& saida) {
  const bool bonito = recuo >= 0;
  const std::string quebra = bonito ? "\n" : "";
  auto margem = [&](int n) { return bonito ? std::string(static_cast<std::size_t>(recuo * n), ' ') : ""; };
  if (v.is_number_float()) {
    saida += std::isfinite(v.template get<double>()) ? decimal_curto(v.template get<double>())
                                                     : "null";
  } else if (v.is_object() && !v.empty()) {
    saida += "{" + quebra;
    bool primeiro = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!primeiro) saida += "," + quebra;
      primeiro = false;
      saida += margem(nivel + 1) + escrever_folha(J(it.key())) + (bonito ? ": " : ":");
      escrever(it.value(), recuo, nivel + 1, saida);
    }
    saida += quebra + margem(nivel) + "}";
  } else if (v.is_array() && !v.empty()) {
    saida += "[" + quebra;
    bool primeiro = true;
    for (const auto& item : v) {
      if (!primeiro) saida += "," + quebra;
      primeiro = false;
      saida += margem(nivel + 1);
      escrever(item, recuo, nivel + 1, saida);
    }
    saida += quebra + margem(nivel) + "]";
  } else {
    saida += escrever_folha(v);
  }
}

template <class J>
std::string escrever(const J& v, int recuo) {
  if (!tem_decimal(v)) return v.dump(recuo, ' ', false, J::error_handler_t::replace);
  std::string saida;
  escrever(v, recuo, 0, saida);
  return saida;
}

}  // namespace json::detail

inline std::string escrever_json(const nlohmann::ordered_json& v) {
  return json::detail::escrever(v, -1);
}

inline std::string escrever_json(const nlohmann::json& v) { return json::detail::escrever(v, -1); }

template <class T>
  requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>)
std::string escrever_json(const T& x) {
  return escrever_json(para_json(x));
}

// The two-space indented form of configuration files.
inline std::string escrever_json_bonito(const nlohmann::ordered_json& v) {
  return json::detail::escrever(v, 2);
}

}  // namespace base
