#include "app/program/Parts.h"

// Each part's shared object rides inside the program file, so that the
// program alone, copied to any folder, still has all of itself. The pages are
// read only when a part is loaded.
#define QL_CARRY(name, file)                              \
  asm(".pushsection .rodata." #name ", \"a\"\n"           \
      ".balign 64\n" #name "Begin:\n"                     \
      ".incbin \"" file "\"\n" #name "End:\n"             \
      ".popsection\n");                                   \
  extern "C" const char name##Begin[], name##End[];

QL_CARRY(QuilloraDesktopPart, QL_DESKTOP_PART)
QL_CARRY(QuilloraPdfSignerPart, QL_PDF_SIGNER_PART)
QL_CARRY(QuilloraHttpsSessionPart, QL_HTTPS_SESSION_PART)

std::string_view DesktopPartImage() { return {QuilloraDesktopPartBegin, QuilloraDesktopPartEnd}; }
std::string_view PdfSignerPartImage() { return {QuilloraPdfSignerPartBegin, QuilloraPdfSignerPartEnd}; }
std::string_view HttpsSessionPartImage() { return {QuilloraHttpsSessionPartBegin, QuilloraHttpsSessionPartEnd}; }
