// Devices and capture: the PIN check, the signer's photo, biometric data, and
// the settings a page posts.
#include <optional>

#include "Imports/QLComManager.h"
#include "bridge/CallerText.h"
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"
#include "bridge/PostValues.h"
#include "bridge/SignerPause.h"
#include "bridge/ZipEntry.h"
#include "common/Convert.h"
#include "common/Encoding.h"

namespace {

// What the raw reply says when the signer ended the capture.
constexpr const char* kExitText = "@EXIT";

// The posted multipart form of a command; null without one. Other bodies
// (an url-encoded form is already in Params) are no form.
std::unique_ptr<TPostValues> CommandForm(TRequest& request) {
  if (!StartsText("multipart/form-data", request.ContentType) || !RequestHasBody(request)) return nullptr;
  return ParsePostValues(request);
}

// A posted file's bytes, unzipped when it is a ZIP archive; nullopt when the
// field is missing or empty.
std::optional<TqlxBytes> PostedFile(const TPostValues& form, const std::string& name) {
  const TPostValue* part = form.GetValues(name);
  if (!part || part->Size() == 0) return std::nullopt;
  return FirstZipEntryOr(TqlxBytes(part->Data().begin(), part->Data().end()));
}

}  // namespace

void CmdVerifyDevice(TCommandContext& context) {
  const std::string pin = context.Param("p");
  context.AddSecret(pin);
  std::string message;
  context.Core->SetCaller(CallerText(context));
  if (context.Core->VerifyDevice(context.Param("r"), pin, message)) {
    context.Reply["success"] = true;
    return;
  }
  context.Reply["success"] = false;
  context.Reply["errorMessage"] = message;
  context.Reply["errorCode"] = context.Core->LastErrorCode();
}

void CmdGetPhoto(TCommandContext& context) {
  if (context.Flag("raw")) context.RawMode = true;
  TqlxBytes photo;
  if (!context.Core->GetPhotoBuffer(photo, context.Flag("s"))) {
    context.RawText = kExitText;
    context.FailWithComponentCode("No photo was taken");
    return;
  }
  context.RawText = EncodeBase64(std::string_view(reinterpret_cast<const char*>(photo.data()), photo.size()));
  context.Reply["success"] = true;
  context.Reply["photo"] = context.RawText;
}

void CmdGetBiometricData(TCommandContext& context) {
  std::string raw, params, required;
  TqlxBytes background;
  if (const auto form = CommandForm(context.Request)) {
    raw = form->GetValuesAsString("raw");
    params = form->GetValuesAsString("p");
    required = form->GetValuesAsString("r");
    if (auto posted = PostedFile(*form, "bkg")) background = std::move(*posted);
  } else {
    raw = context.Param("raw");
    params = context.Param("p");
    required = context.Param("r");
  }
  if (IsFlagOn(raw)) context.RawMode = true;

  std::shared_ptr<IqlxBiometricData> data;
  std::string message;
  WithSignerPaused(context, false, [&] {
    data = context.Core->GetBiometricData(background, params, IsFlagOn(required), message);
  });
  context.Reply["success"] = false;
  context.RawText.clear();
  if (data) {
    context.RawText = data->AsString();
    context.Reply["biometricData"] = context.RawText;
    context.Reply["success"] = true;
    return;
  }
  if (context.Core->ExitCode() > 0) context.RawText = kExitText;
  // The raw text stays as it was; the envelope tells why.
  context.FailWithComponentCode(message.empty() ? "No biometric data was captured" : message);
}

void CmdWriteSetting(TCommandContext& context) {
  const auto form = CommandForm(context.Request);
  if (!form) return;
  const auto setting = PostedFile(*form, "setting");
  if (!setting) return;
  // The reply keeps its defaults whether or not the component took them.
  context.ComManager->QlxSetting()->LoadFromXMLBuffer(*setting);
}
