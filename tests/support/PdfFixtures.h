#pragma once
// Small PDFs for signing tests and a shell runner for the outside checkers
// (openssl, pdfsig, qpdf).
#include <string>
#include <vector>

struct TRun {
  int Status = -1;
  std::string Output;  // stdout and stderr
};

// Runs `cmd` with /bin/sh and collects what it prints.
TRun Shell(const std::string& cmd);

// A classic PDF whose cross-reference table is right: objects 1.. in order,
// object 1 the catalog.
std::string PdfOf(const std::vector<std::string>& objects, const std::string& trailerExtra = "");
// One A4 page showing `text` in Helvetica (made with PdfOf).
std::string TextPagePdf(const std::string& text);
