#pragma once
// The action number and the options text "/sign" hands the component. Values
// go in exactly as decoded: a semicolon or an equals sign inside a value
// reaches the component unchanged.
//
// Threads: stateless.
#include <string>

#include "bridge/CommandContext.h"

// The mode "/sign" always passes to Execute.
inline constexpr int kSignMode = 1;

struct TSignRequest {
  std::string File;              // f
  std::string TemplateId;        // t
  std::string Extra;             // e, appended as it is
  std::string DownloadFileName;  // df
  std::string DocumentSchema;    // s
  int Number = -1;               // a, -1 when missing or not a number
  // p: the managed certificate's key password; masked in the logs like the
  // other commands' passwords.
  std::string KeyPassword;
};

struct TSignCall {
  int Action = 1;
  std::string Options;
};

// -1 asks for biometric data with action 1; 0 to 3 are passed on; any other
// number is action 1. Then the upload, schema, template, download name and
// upload items follow, each only when its value is not empty, then the key
// password's item and `Extra`.
TSignCall BuildSignCall(const TSignRequest& request, const TUploadParameters& upload);
