#include "component/Memory.h"

#include <sys/stat.h>

#include "component/Files.h"
#include "component/HttpTransport.h"

namespace {
using TSpecimenList = std::shared_ptr<const std::vector<TSpecimenData>>;

class TBuiltinSpecimen : public IqlxSpecimen {
 public:
  TBuiltinSpecimen(TSpecimenList list, std::size_t index) : FList(std::move(list)), FIndex(index) {}
  TqlxBytes SpecimenBitmap() override { return (*FList)[FIndex].Bitmap; }
  TqlxBytes PhotoJpeg() override { return (*FList)[FIndex].Photo; }
  bool HasPhoto() override { return !(*FList)[FIndex].Photo.empty(); }

 private:
  const TSpecimenList FList;
  const std::size_t FIndex;
};

class TBuiltinSpecimens : public IqlxSpecimens {
 public:
  explicit TBuiltinSpecimens(TSpecimenList list) : FList(std::move(list)) {}
  int Count() override { return int(FList->size()); }
  std::shared_ptr<IqlxSpecimen> Item(int index) override {
    if (index < 0 || std::size_t(index) >= FList->size())
      throw EOleException("Specimen index " + std::to_string(index) + " is out of range");
    return std::make_shared<TBuiltinSpecimen>(FList, std::size_t(index));
  }

 private:
  const TSpecimenList FList;
};
}  // namespace

bool TBuiltinMemory::Exists(TItem item) {
  std::lock_guard<std::mutex> guard(FLock);
  return (this->*item).has_value();
}

TqlxBytes TBuiltinMemory::Buffer(TItem item) {
  std::lock_guard<std::mutex> guard(FLock);
  return (this->*item).value_or(TqlxBytes{});
}

void TBuiltinMemory::Save(TItem item, const std::string& what, const std::string& fileName) {
  const std::optional<TqlxBytes> bytes = [&] {
    std::lock_guard<std::mutex> guard(FLock);
    return this->*item;
  }();
  if (!bytes) throw EOleException("No " + what + " is held in memory");
  WriteFileBytes(fileName, *bytes, S_IRUSR | S_IWUSR);
}

bool TBuiltinMemory::DocumentExists() { return Exists(&TBuiltinMemory::FDocument); }
bool TBuiltinMemory::SignedDocumentExists() { return Exists(&TBuiltinMemory::FSignedDocument); }
bool TBuiltinMemory::SignedDocumentFlatExists() { return Exists(&TBuiltinMemory::FSignedDocumentFlat); }
bool TBuiltinMemory::SpecimensFileExists() { return Exists(&TBuiltinMemory::FSpecimensFile); }
TqlxBytes TBuiltinMemory::GetDocumentBuffer() { return Buffer(&TBuiltinMemory::FDocument); }
TqlxBytes TBuiltinMemory::GetSignedDocumentBuffer() { return Buffer(&TBuiltinMemory::FSignedDocument); }
TqlxBytes TBuiltinMemory::GetSignedDocumentFlatBuffer() { return Buffer(&TBuiltinMemory::FSignedDocumentFlat); }
TqlxBytes TBuiltinMemory::GetSpecimensFileBuffer() { return Buffer(&TBuiltinMemory::FSpecimensFile); }

void TBuiltinMemory::SaveDocumentToFile(const std::string& n) {
  Save(&TBuiltinMemory::FDocument, "document", n);
}
void TBuiltinMemory::SaveSignedDocumentToFile(const std::string& n) {
  Save(&TBuiltinMemory::FSignedDocument, "signed document", n);
}
void TBuiltinMemory::SaveSignedDocumentFlatToFile(const std::string& n) {
  Save(&TBuiltinMemory::FSignedDocumentFlat, "flattened signed document", n);
}
void TBuiltinMemory::SaveSpecimensFileToFile(const std::string& n) {
  Save(&TBuiltinMemory::FSpecimensFile, "specimens archive", n);
}

void TBuiltinMemory::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FDocument.reset();
  FSignedDocument.reset();
  FSignedDocumentFlat.reset();
  FSpecimensFile.reset();
  FSpecimens = std::make_shared<const std::vector<TSpecimenData>>();
}

bool TBuiltinMemory::LoadDocumentFromFile(const std::string& AFilename, int APageIndex,
                                          std::string& AMessage) {
  // Fetched outside the lock: a slow server must not hold up memory files.
  try {
    SetDocument(FetchDocument(AFilename, FLimits));
    AMessage.clear();
    return true;
  } catch (const EOleException& e) {
    AMessage = e.what();
    return false;
  }
}

void TBuiltinMemory::LoadDocumentFromBuffer(const TqlxBytes& ABuffer) { SetDocument(ABuffer); }

std::shared_ptr<IqlxSpecimens> TBuiltinMemory::Specimens() {
  std::lock_guard<std::mutex> guard(FLock);
  return std::make_shared<TBuiltinSpecimens>(FSpecimens);
}

std::optional<TqlxBytes> TBuiltinMemory::Document() {
  std::lock_guard<std::mutex> guard(FLock);
  return FDocument;
}

void TBuiltinMemory::SetDocument(TqlxBytes document) {
  std::lock_guard<std::mutex> guard(FLock);
  FDocument = std::move(document);
}

void TBuiltinMemory::SetWorkingSet(TqlxBytes document, TSigningResults results) {
  auto specimens = std::make_shared<const std::vector<TSpecimenData>>(std::move(results.Specimens));
  std::lock_guard<std::mutex> guard(FLock);
  FDocument = std::move(document);
  FSignedDocument = std::move(results.SignedDocument);
  FSignedDocumentFlat = std::move(results.SignedDocumentFlat);
  FSpecimensFile = std::move(results.SpecimensFile);
  FSpecimens = std::move(specimens);
}
