/*
 * Builds the action number and the options text for one sign call, the text being a run of
 * key=value; items in a fixed order.
 */
#include "bridge/SignOptions.h"

namespace {
void AppendItem(std::string& options, const char* key, const std::string& value) {
  if (!value.empty()) options += std::string(key) + "=" + value + ";";
}
}  // namespace

TSignCall BuildSignCall(const TSignRequest& request, const TUploadParameters& upload) {
  TSignCall call;
  if (request.Number == -1) {
    call.Options = "BiometricData=1;";
    call.Action = 1;
  } else {
    // A Number of 3 stays 3, while 4 or -2 becomes 1.
    call.Action = (request.Number >= 0 && request.Number <= 3) ? request.Number : 1;
  }
  std::string& o = call.Options;
  AppendItem(o, "UploadUrl", upload.UploadUrl);
  AppendItem(o, "UploadSoapRequest", upload.UploadSoapRequest);
  AppendItem(o, "UploadSoapAction", upload.UploadSoapAction);
  AppendItem(o, "UploadSoapContentType", upload.UploadSoapContentType);
  AppendItem(o, "BiometricSignatureDocumentSchema", request.DocumentSchema);
  AppendItem(o, "BiometricSignatureTemplateId", request.TemplateId);
  AppendItem(o, "DownloadFileName", request.DownloadFileName);
  AppendItem(o, "UploadFileName", upload.UploadFileName);
  AppendItem(o, "UploadPostFieldName", upload.UploadPostFieldName);
  AppendItem(o, "UploadMethod", upload.UploadMethod);
  AppendItem(o, "ManagedCertificatePassword", request.KeyPassword);
  // Each item above ends in a semicolon, so Extra starts a new item without needing a separator in
  // front.
  o += request.Extra;
  return call;
}
