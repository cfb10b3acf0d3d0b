#pragma once
// The PDF signer part (component/PdfSigner.cpp with qpdf), loaded by the
// program at its first signing (app/EmbeddedModule.h).
#include "component/PdfSigner.h"

using TSignPdf = TqlxBytes(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                           const TPdfSignOptions& options);

// The part's entry, a `TSignPdf* ()` with C linkage.
inline constexpr const char* kPdfSignerEntry = "QuilloraPdfSigner";
