#pragma once
// The computer's name as pairing sends it and `estado` shows it.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace lexoria::app {

// A lookup of one environment variable: its value, or null when unset.
using LeitorAmbiente = std::function<const char*(const char*)>;
// The system's host name, or nullopt when it cannot be read.
using LeitorHost = std::function<std::optional<std::string>()>;

std::optional<std::string> nome_do_host();

// The system's host name when it can be read, is not empty and is valid
// UTF-8 (Linux exports no name variable to programs: HOSTNAME is the
// shell's own). Otherwise the first of COMPUTERNAME, HOSTNAME and HOST that
// is set and valid UTF-8 (a variable set to the empty text counts and gives
// the empty name); "PC" when none is.
std::string nome_do_computador(const LeitorAmbiente& ambiente = ::getenv, const LeitorHost& host = nome_do_host);

}  // namespace lexoria::app
