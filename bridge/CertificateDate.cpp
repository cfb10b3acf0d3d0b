/*
 * Floors the value to its day, so times before 1970 keep their own date, and prints zero-padded
 * fields.
 */
#include "bridge/CertificateDate.h"

#include <chrono>
#include <cstdio>

std::string FormatDdMmYyyy(TqlxDateTime value) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(value)};
  char text[32];
  std::snprintf(text, sizeof text, "%02u%02u%04d", unsigned(day.day()), unsigned(day.month()),
                int(day.year()));
  return text;
}
