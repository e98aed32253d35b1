#pragma once
// Placeholders in a step's `url` and `valor`: a name between double braces,
// such as {{cnj}}, filled from the job's process variables.

#include <map>
#include <string>
#include <string_view>

namespace lexoria {

// Name to text; a job has at most `cnj` and `base_url`.
using VariaveisProcesso = std::map<std::string, std::string, std::less<>>;

// Replaces each {{name}} whose name the map holds (byte for byte, nothing
// trimmed) by its value, inserted as it stands and never scanned again, so a
// value cannot smuggle in another placeholder. Unknown names and a "{{" with
// no later "}}" are copied unchanged.
std::string preencher_variaveis(std::string_view texto,
                                const VariaveisProcesso& variaveis);

}  // namespace lexoria
