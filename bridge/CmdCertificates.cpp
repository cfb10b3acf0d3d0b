// "/getcertificates": the signing certificates the component finds for a
// selection, with their name parts, validity and flags.
#include "bridge/CertificateDate.h"
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"

namespace {

// Issuer and subject both go through here, so the two objects in a reply have the same keys. The
// name is dereferenced unchecked and must not be null.
TJson NameParts(const std::shared_ptr<IqlxCertificateName>& name) {
  TJson o = TJson::object();
  o["country"] = name->Country();
  o["stateOrProvince"] = name->StateOrProvince();
  o["locality"] = name->Locality();
  o["organization"] = name->Organization();
  o["organizationUnit"] = name->OrganizationUnit();
  o["commonName"] = name->CommonName();
  o["emailAddress"] = name->EmailAddress();
  o["serialNumber"] = name->SerialNumber();
  o["name"] = name->Name();
  o["surname"] = name->Surname();
  return o;
}

}  // namespace

void CmdGetCertificates(TCommandContext& context) {
  TqlxCertificateToken token;
  token.CertificateIndex = context.IntParam("ci", -1);
  token.CertificateName = context.Param("cn");
  token.ReaderName = context.Param("rn");
  token.UserName = context.Param("un");

  std::string message;
  const auto list = context.Core->GetCertificates(token, message);
  const int code = context.Core->LastErrorCode();
  // The component's code alone decides success: a listing that finds nothing but leaves code 0
  // still succeeds, with an empty array.
  context.Reply["success"] = code == 0;
  // Only a positive code adds the message and code here; with -1, success is false and neither is
  // set.
  if (code > 0) {
    context.Reply["errorMessage"] = message;
    context.Reply["errorCode"] = code;
  }
  // Set before the loop and on failure too, so the page can read the array's length without
  // checking success first.
  context.Reply["certificates"] = TJson::array();
  // A null list counts as zero entries, which keeps the loop from touching it.
  const int count = list ? list->Count() : 0;
  for (int i = 0; i < count; ++i) {
    const auto certificate = list->Item(i);
    TJson item = TJson::object();
    item["issuer"] = NameParts(certificate->Issuer());
    item["subject"] = NameParts(certificate->Subject());
    item["notRepudiation"] = certificate->NotRepudiation();
    item["validFrom"] = FormatDdMmYyyy(certificate->ValidFrom());
    item["validTo"] = FormatDdMmYyyy(certificate->ValidTo());
    item["isDemo"] = certificate->IsDemo();
    // Where the page finds it again ("CertificateReader=" of "/sign").
    const std::string reader = certificate->ReaderName();
    // An empty reader name leaves the key out, so its absence means the component gave none.
    if (!reader.empty()) item["readerName"] = reader;
    // Two entries with the same names (a card's and a managed copy) differ here.
    const std::string fingerprint = certificate->Sha256Fingerprint();
    if (!fingerprint.empty()) item["sha256Fingerprint"] = fingerprint;
    // The item is moved into the array, so its fields must all be set before this.
    context.Reply["certificates"].push_back(std::move(item));
  }
}
