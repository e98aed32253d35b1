/*
 * Exercises the date readers and formatters with fixed instants, including ones before 1970, at a
 * leap second and in other time zones. Local formatting gets its own zone through TZ, so its
 * result does not depend on the machine.
 */
#include "base/datas.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

using namespace std::chrono;

TEST(Rfc3339, ReadsEveryAllowedFormToTheSameUtcInstant) {
  const auto esperado = sys_days(2024y / March / 5) + 14h + 7min + 9s + 512ms;
  // The forms vary the separator, the letter case, the offset and the length of the fraction. The
  // +10:30 text is dated a day later, yet 00:37:09 less 10:30 is 14:07:09 on the 5th; the extra
  // digits 999 lie below a microsecond and vanish.
  for (const char* texto : {"2024-03-05T14:07:09.512Z", "2024-03-05t14:07:09.512z",
                            "2024-03-05 14:07:09.512Z", "2024-03-05T11:07:09.512-03:00",
                            "2024-03-05T14:07:09.512000999+00:00", "2024-03-06T00:37:09.512+10:30",
                            "2024-03-05T14:07:09.512-00:00"}) {
    auto lido = ler_rfc3339(texto);
    ASSERT_TRUE(lido.has_value()) << texto;
    EXPECT_EQ(*lido, esperado) << texto;
  }
  EXPECT_EQ(ler_rfc3339("0001-01-01T00:00:00Z").value(), InstanteUtc(sys_days(1y / January / 1)));
  // Second 60 rolls over the minute, the day and the year at once.
  EXPECT_EQ(ler_rfc3339("2016-12-31T23:59:60Z").value(), InstanteUtc(sys_days(2017y / January / 1)));
}

TEST(Rfc3339, RejectsOtherForms) {
  // Some texts break the syntax, such as "+0300" without its colon. Others have the right shape
  // and fail on range, such as 30 February, hour 24 or offset +24:00.
  for (const char* texto :
       {"", "2024-03-05", "2024-03-05T14:07:09", "2024-03-05T14:07Z", "2024-3-05T14:07:09Z",
        "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T14:60:00Z", "2024-03-05T14:07:09.Z", "2024-03-05T14:07:09+0300",
        "2024-03-05T14:07:09+24:00", "2024-03-05T14:07:09Z ", "2024-03-05X14:07:09Z",
        "Tue, 05 Mar 2024 14:07:09 GMT"}) {
    EXPECT_FALSE(ler_rfc3339(texto).has_value()) << texto;
  }
}

TEST(Rfc3339, Formats) {
  const InstanteUtc t = sys_days(2024y / March / 5) + 14h + 7min + 9s + 512345us;
  EXPECT_EQ(formatar_rfc3339(t), "2024-03-05T14:07:09Z");
  EXPECT_EQ(formatar_rfc3339(t, 3), "2024-03-05T14:07:09.512Z");
  EXPECT_EQ(formatar_rfc3339(t, 6), "2024-03-05T14:07:09.512345Z");
  // A microsecond past the second, before 1970: truncating towards zero would print the following
  // second, midnight of 1970-01-01.
  EXPECT_EQ(formatar_rfc3339(InstanteUtc(sys_days(1969y / December / 31) + 23h + 59min + 59s + 1us)),
            "1969-12-31T23:59:59Z");
}

// The names come from fixed tables, never from the C or C++ locale.
TEST(DataHttp, FormatsImfFixdate) {
  // The offset moves 11:07:09 to 14:07:09 UTC and the fraction is left out.
  EXPECT_EQ(formatar_data_http(ler_rfc3339("2024-03-05T11:07:09.512-03:00").value()),
            "Tue, 05 Mar 2024 14:07:09 GMT");
  EXPECT_EQ(formatar_data_http(InstanteUtc{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatar_data_http(InstanteUtc(sys_days(2000y / February / 29) + 23h + 59min + 59s)),
            "Tue, 29 Feb 2000 23:59:59 GMT");
}

TEST(DataHttp, ReadsTheThreeFormsAndRejectsTheRest) {
  const InstanteUtc esperado = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  // The second text has only "94" for the year, so it also goes through the choice of century.
  for (const char* texto : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                            "Sun Nov  6 08:49:37 1994"}) {
    auto lido = ler_data_http(texto);
    ASSERT_TRUE(lido.has_value()) << texto;
    EXPECT_EQ(*lido, esperado) << texto;
  }
  // Names are matched with their exact case and the day needs two digits in this form. 31 November
  // parses in full and is refused only when the date is built.
  for (const char* texto : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                            "Sun, 31 Nov 1994 08:49:37 GMT", "sun, 06 nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT ", ""}) {
    EXPECT_FALSE(ler_data_http(texto).has_value()) << texto;
  }
}

TEST(DataLocal, MillisecondsInLocalTime) {
  // A POSIX rule needs no time-zone database: three hours behind UTC.
  setenv("TZ", "<-03>3", 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the new rule take effect.
  tzset();
  // 13:11:12 UTC less three hours is the 10:11:12 expected below.
  const auto t = system_clock::time_point(sys_days(2025y / March / 4) + 13h + 11min + 12s + 345ms);
  EXPECT_EQ(formatar_local_ms(t), "2025-03-04 10:11:12.345");
  // Removing TZ and calling tzset again keeps the fixed zone out of tests that run later in this
  // process.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base
