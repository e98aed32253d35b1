/*
 * Converts between UTC instants and RFC 3339, HTTP and local date texts. The readers walk the text
 * with a Leitor, collect plain numbers in a Campos and let montar check their ranges and build the
 * instant; syntax and range failures give the same error with the whole text quoted. The
 * formatters go the other way, splitting an instant into a day and a time of day. English names
 * come from the tables below, whose order matters because an index stands for the weekday or
 * month.
 */
#include "base/datas.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace base {

namespace {

using namespace std::chrono;

constexpr const char* kDias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDiasLongos[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
constexpr const char* kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every reader fails without moving on a mismatch.
struct Leitor {
  std::string_view t;
  // Never passes t.size(), because it moves only over characters already matched; substr in
  // literal would throw beyond that point.
  std::size_t i = 0;

  bool fim() const { return i >= t.size(); }
  bool literal(std::string_view s) {
    if (t.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  }
  bool um_de(std::string_view opcoes) {
    if (fim() || opcoes.find(t[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digitos(int n, int& valor) {
    if (i + static_cast<std::size_t>(n) > t.size()) return false;
    // The value is gathered apart, so valor and the cursor stay unchanged when a later character
    // is not a digit.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = t[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    valor = v;
    return true;
  }
  // One of `nomes`; gives its index.
  template <std::size_t N>
  bool nome(const char* const (&nomes)[N], int& indice) {
    // The first entry that matches wins. With kDias, "Sun" also matches the start of "Sunday", and
    // it is the separator expected next that rejects the long name.
    for (std::size_t k = 0; k < N; ++k) {
      if (literal(nomes[k])) {
        indice = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
};

struct Campos {
  int ano = 0, mes = 0, dia = 0, hora = 0, minuto = 0, segundo = 0;
};

// The instant of the fields in UTC, or nothing when a field is out of range.
std::optional<InstanteUtc> montar(const Campos& c, microseconds fracao = {}) {
  const year_month_day data{year(c.ano), month(static_cast<unsigned>(c.mes)),
                            day(static_cast<unsigned>(c.dia))};
  // ok() knows month lengths and leap years, so 30 February and month 0 stop here. Second 60 is
  // let through at any minute and the sum below carries it over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!data.ok() || c.hora > 23 || c.minuto > 59 || c.segundo > 60) return std::nullopt;
  return InstanteUtc(sys_days(data)) + hours(c.hora) + minutes(c.minuto) + seconds(c.segundo) +
         fracao;
}

Erro erro_rfc3339(std::string_view texto) {
  return Erro(fmt::format("data RFC 3339 inválida: \"{}\"", texto));
}

Erro erro_http(std::string_view texto) {
  return Erro(fmt::format("data HTTP inválida: \"{}\"", texto));
}

bool hora_completa(Leitor& l, Campos& c) {
  return l.digitos(2, c.hora) && l.literal(":") && l.digitos(2, c.minuto) && l.literal(":") &&
         l.digitos(2, c.segundo);
}

}  // namespace

Resultado<InstanteUtc> ler_rfc3339(std::string_view texto) {
  Leitor l{texto};
  Campos c;
  if (!(l.digitos(4, c.ano) && l.literal("-") && l.digitos(2, c.mes) && l.literal("-") &&
        l.digitos(2, c.dia) && l.um_de("Tt ") && hora_completa(l, c))) {
    return std::unexpected(erro_rfc3339(texto));
  }
  microseconds fracao{0};
  if (l.literal(".")) {
    int casas = 0;
    long long micros = 0;
    while (!l.fim() && l.t[l.i] >= '0' && l.t[l.i] <= '9') {
      // Digits past the sixth are still consumed and counted but add nothing, so a long fraction
      // cannot overflow micros.
      if (casas < 6) micros = micros * 10 + (l.t[l.i] - '0');
      ++casas;
      ++l.i;
    }
    if (casas == 0) return std::unexpected(erro_rfc3339(texto));
    // Scales short fractions up to microseconds: ".5" gives casas 1 and micros 5, and five
    // multiplications make 500000.
    for (int k = casas; k < 6; ++k) micros *= 10;
    fracao = microseconds(micros);
  }
  minutes deslocamento{0};
  if (!l.um_de("Zz")) {
    // The sign has to be looked at before um_de consumes it.
    const bool negativo = !l.fim() && l.t[l.i] == '-';
    int h = 0, m = 0;
    if (!(l.um_de("+-") && l.digitos(2, h) && l.literal(":") && l.digitos(2, m)) || h > 23 ||
        m > 59) {
      return std::unexpected(erro_rfc3339(texto));
    }
    deslocamento = hours(h) + minutes(m);
    // The offset is subtracted at the end, so 11:07:09-03:00 has -180 minutes here and yields
    // 14:07:09 UTC.
    if (negativo) deslocamento = -deslocamento;
  }
  // Anything after the zone, even a blank, makes the text invalid.
  if (!l.fim()) return std::unexpected(erro_rfc3339(texto));
  const auto instante = montar(c, fracao);
  if (!instante) return std::unexpected(erro_rfc3339(texto));
  // Local time = UTC + offset.
  return *instante - deslocamento;
}

std::string formatar_rfc3339(InstanteUtc instante, int casas_decimais) {
  // floor rounds towards the past, so the time of day is never negative, even before 1970: one
  // microsecond before the epoch falls on 1969-12-31 at 23:59:59.999999.
  const auto dia = floor<days>(instante);
  const year_month_day data(dia);
  const hh_mm_ss<microseconds> hora(instante - dia);
  std::string texto = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(data.year()),
                                  static_cast<unsigned>(data.month()),
                                  static_cast<unsigned>(data.day()), hora.hours().count(),
                                  hora.minutes().count(), hora.seconds().count());
  if (casas_decimais > 0) {
    if (casas_decimais > 6) casas_decimais = 6;
    long long fracao = hora.subseconds().count();
    // Drops digits instead of rounding: 512345 with three places becomes 512. The width in the
    // format then restores leading zeros, so 5000 microseconds print as ".005".
    for (int k = casas_decimais; k < 6; ++k) fracao /= 10;
    texto += fmt::format(".{:0{}}", fracao, casas_decimais);
  }
  texto += 'Z';
  return texto;
}

std::string formatar_data_http(InstanteUtc instante) {
  const auto dia = floor<days>(instante);
  const year_month_day data(dia);
  const weekday semana(dia);
  const hh_mm_ss<microseconds> hora(instante - dia);
  // c_encoding counts from Sunday as 0, as kDias does, while months count from 1 and need the
  // subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDias[semana.c_encoding()],
                     static_cast<unsigned>(data.day()),
                     kMeses[static_cast<unsigned>(data.month()) - 1],
                     static_cast<int>(data.year()), hora.hours().count(), hora.minutes().count(),
                     hora.seconds().count());
}

// Tries the three forms in turn, each with a new Leitor at the start of the text. Fields left in c
// by a failed attempt do no harm, since a form that matches in full has overwritten all six. The
// weekday must be a known name, but its index takes no part in building the date.
Resultado<InstanteUtc> ler_data_http(std::string_view texto) {
  Campos c;
  int indice = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Leitor l{texto};
    if (l.nome(kDias, indice) && l.literal(", ") && l.digitos(2, c.dia) && l.literal(" ") &&
        l.nome(kMeses, c.mes) && l.literal(" ") && l.digitos(4, c.ano) && l.literal(" ") &&
        hora_completa(l, c) && l.literal(" GMT") && l.fim()) {
      // nome gave an index from 0, while montar expects months from 1.
      ++c.mes;
      if (auto r = montar(c)) return *r;
      return std::unexpected(erro_http(texto));
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Leitor l{texto};
    int ano2 = 0;
    if (l.nome(kDiasLongos, indice) && l.literal(", ") && l.digitos(2, c.dia) && l.literal("-") &&
        l.nome(kMeses, c.mes) && l.literal("-") && l.digitos(2, ano2) && l.literal(" ") &&
        hora_completa(l, c) && l.literal(" GMT") && l.fim()) {
      ++c.mes;
      // Two-digit years more than 50 years ahead belong to the past century.
      const int atual = static_cast<int>(
          year_month_day(floor<days>(system_clock::now())).year());
      c.ano = (atual / 100) * 100 + ano2;
      // With 2024 as the current year, "94" first becomes 2094, which is past 2074, and so ends as
      // 1994; "74" stays 2074.
      if (c.ano > atual + 50) c.ano -= 100;
      if (auto r = montar(c)) return *r;
      return std::unexpected(erro_http(texto));
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    Leitor l{texto};
    if (l.nome(kDias, indice) && l.literal(" ") && l.nome(kMeses, c.mes) && l.literal(" ")) {
      bool dia_ok = false;
      // One blank after the month is already consumed. A second one is the padding of a one-digit
      // day, as in "Nov  6"; without it two digits must follow, as in "Nov 16".
      if (l.literal(" ")) {
        dia_ok = l.digitos(1, c.dia);
      } else {
        dia_ok = l.digitos(2, c.dia);
      }
      if (dia_ok && l.literal(" ") && hora_completa(l, c) && l.literal(" ") &&
          l.digitos(4, c.ano) && l.fim()) {
        ++c.mes;
        // An impossible date falls through to the common error below.
        if (auto r = montar(c)) return *r;
      }
    }
  }
  return std::unexpected(erro_http(texto));
}

std::string formatar_local_ms(system_clock::time_point instante) {
  // Flooring first makes the seconds and the milliseconds come from the same split, so ms stays
  // within 0 to 999 before 1970 too.
  const std::time_t t = system_clock::to_time_t(floor<seconds>(instante));
  std::tm local{};
  // localtime_r fills the caller's struct, so threads do not share a result buffer as they could
  // with localtime.
  localtime_r(&t, &local);
  const auto ms = duration_cast<milliseconds>(instante - floor<seconds>(instante)).count();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     ms);
}

std::int64_t segundos_unix(InstanteUtc instante) {
  // Half a second before the epoch gives -1, where plain truncation would give 0.
  return floor<seconds>(instante).time_since_epoch().count();
}

InstanteUtc de_segundos_unix(std::int64_t segundos) { return InstanteUtc(seconds(segundos)); }

}  // namespace base
