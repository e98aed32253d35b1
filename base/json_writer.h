#pragma once
// Writing JSON. Declared records come out compact, keys in declaration
// order, absent values as null; maps and parsed objects with keys in
// ascending byte order. Bytes that are not UTF-8 are replaced by U+FFFD
// rather than failing the write.

#include <string>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace base {

template <class T>
nlohmann::ordered_json para_json(const T& x) {
  return json::Valor<T>::escrever(x);
}

inline std::string escrever_json(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline std::string escrever_json(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
  requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>)
std::string escrever_json(const T& x) {
  return escrever_json(para_json(x));
}

// The two-space indented form of configuration files.
inline std::string escrever_json_bonito(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace base
