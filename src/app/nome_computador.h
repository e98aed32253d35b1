#pragma once
// The computer's name as pairing sends it and `estado` shows it.

#include <cstdlib>
#include <functional>
#include <string>

namespace lexoria::app {

// A lookup of one environment variable: its value, or null when unset.
using LeitorAmbiente = std::function<const char*(const char*)>;

// The first of COMPUTERNAME, HOSTNAME and HOST that is set and valid UTF-8
// (a variable set to the empty text counts and gives the empty name);
// "PC" when none is.
std::string nome_do_computador(const LeitorAmbiente& ambiente = ::getenv);

}  // namespace lexoria::app
