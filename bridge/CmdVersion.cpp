// "/version", "/readers", "/getsupportedtablets", "/tabletstatusbyid": what
// the component can reach before a page asks for a signature.
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"

void CmdVersion(TCommandContext& context) {
  // The component is asked before success is set, so an exception from the call leaves the reply's
  // success member as it was.
  std::string version = context.Core->Version();
  context.Reply["success"] = true;
  context.Reply["successMessage"] = std::move(version);
}

void CmdReaders(TCommandContext& context) {
  const auto list = context.Core->GetReaders(context.Flag("l"), context.Flag("s"));
  context.Reply["success"] = true;
  TJson readers = TJson::array();
  // A null list counts as empty: the reply then still has success true and "readers" as an empty
  // array, so a page can loop over it without a test.
  const int count = list ? list->Count() : 0;
  for (int i = 0; i < count; ++i) {
    const auto reader = list->Item(i);
    TJson item = TJson::object();
    item["name"] = reader->Name();
    item["remote"] = reader->Remote();
    item["smartCard"] = reader->SmartCard();
    item["serviceId"] = reader->ServiceId();
    // Here i equals the array's current size, and assigning one past the end makes the JSON array
    // grow by one. The readers thus keep the order of the component's list.
    readers[std::size_t(i)] = std::move(item);
  }
  context.Reply["readers"] = std::move(readers);
}

void CmdGetSupportedTablets(TCommandContext& context) {
  const auto list = context.Core->GetSupportedTablets(context.Flag("c"));
  context.Reply["success"] = true;
  TJson tablets = TJson::array();
  // As with the readers, a null list gives an empty array and not an error.
  const int count = list ? list->Count() : 0;
  for (int i = 0; i < count; ++i) {
    const auto tablet = list->Item(i);
    TJson item = TJson::object();
    item["signatureAreaWidth"] = tablet->SignatureAreaWidth();
    item["signatureAreaHeight"] = tablet->SignatureAreaHeight();
    item["vendorId"] = tablet->VendorId();
    item["productId"] = tablet->ProductId();
    item["modelAsString"] = tablet->ModelAsString();
    item["name"] = tablet->Name();
    item["maxPressure"] = tablet->MaxPressure();
    item["isExternalDevice"] = tablet->IsExternalDevice();
    item["isTabletPC"] = tablet->IsTabletPC();
    item["model"] = tablet->Model();
    item["modelId"] = tablet->ModelId();
    tablets[std::size_t(i)] = std::move(item);
  }
  context.Reply["tablets"] = std::move(tablets);
}

void CmdTabletStatusById(TCommandContext& context) {
  // A missing or non-numeric id becomes 0 and is still passed on; the component decides what
  // status that pair has.
  const int vendor = context.IntParam("v", 0);
  const int product = context.IntParam("p", 0);
  const int status = context.Core->TabletStatusById(vendor, product);
  // Success says that the query ran, not that the tablet is connected: "Disconnected" is also a
  // success.
  context.Reply["success"] = true;
  switch (status) {
    case tsUnknown: context.Reply["successMessage"] = "Unknown"; break;
    case tsConnected: context.Reply["successMessage"] = "Connected"; break;
    case tsDisconnected: context.Reply["successMessage"] = "Disconnected"; break;
    // A status outside the three named values leaves successMessage untouched.
    default: break;
  }
}
