#pragma once
// Dates of the certificate listing: "ddmmyyyy", the time of day dropped and
// no time-zone conversion (the component's calendar fields as they are).
#include <string>

#include "Imports/qlx_TLB.h"

std::string FormatDdMmYyyy(TqlxDateTime value);
