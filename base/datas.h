#pragma once
// Date-time texts: RFC 3339 (what the service sends and what WebDAV
// properties carry) and HTTP dates (IMF-fixdate, English names whatever the
// locale). All instants are UTC, to the microsecond.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace base {

using InstanteUtc = std::chrono::sys_time<std::chrono::microseconds>;

// Reads an RFC 3339 date-time: full date, "T", "t" or a blank, full time
// with an optional fraction of a second, and "Z", "z" or a numeric offset
// "+hh:mm"/"-hh:mm". The result is converted to UTC; digits of the fraction
// past the microsecond are dropped. A leap second (":60") is read as the
// first instant of the next second. Any other form is an error.
Resultado<InstanteUtc> ler_rfc3339(std::string_view texto);

// "2024-03-05T14:07:09Z", or with `casas_decimais` (1 to 6) digits of the
// fraction: "2024-03-05T14:07:09.512000Z".
std::string formatar_rfc3339(InstanteUtc instante, int casas_decimais = 0);

// IMF-fixdate: "Tue, 05 Mar 2024 14:07:09 GMT" (the fraction is dropped).
std::string formatar_data_http(InstanteUtc instante);
// Reads an IMF-fixdate, and the two obsolete forms HTTP recipients must
// still accept ("Tuesday, 05-Mar-24 14:07:09 GMT", "Tue Mar  5 14:07:09 2024").
Resultado<InstanteUtc> ler_data_http(std::string_view texto);

// The local date and time to the millisecond: "2025-03-04 10:11:12.345".
std::string formatar_local_ms(std::chrono::system_clock::time_point instante);

// Whole seconds since 1970-01-01T00:00:00Z (negative before).
std::int64_t segundos_unix(InstanteUtc instante);
InstanteUtc de_segundos_unix(std::int64_t segundos);

}  // namespace base
