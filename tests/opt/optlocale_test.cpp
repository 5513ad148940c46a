// The option values that are numbers ("-err=", "-torerr=", "-w+=", "-w-=")
// read the same with a comma-decimal LC_NUMERIC in force as in the C locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <cstring>

#include "opt/optvalue.h"

namespace {

TEST(OptLocale, DoubleValuesIgnoreTheLocale) {
  const char* const texts[] = {"0.01", " 0.0015", "-0.75", "1.25e-3", "+.5", "2,5", "3.4e39"};
  double inc[sizeof texts / sizeof texts[0]];
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) inc[i] = optdouble(texts[i]);
  bool found = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (setlocale(LC_NUMERIC, name) == nullptr) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    if (std::strcmp(buf, "0,5") == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no comma-decimal locale is installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  }
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
    double again = optdouble(texts[i]);
    EXPECT_EQ(std::memcmp(&inc[i], &again, sizeof(double)), 0) << texts[i];
  }
  setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(inc[0], 0.01);
  EXPECT_EQ(inc[5], 2.0);  // the comma ends the number, in any locale
}

}  // namespace
