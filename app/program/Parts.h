#pragma once
// The bytes of the parts the program file carries (app/EmbeddedModule.h).
#include <string_view>

std::string_view DesktopPartImage();
std::string_view PdfSignerPartImage();
