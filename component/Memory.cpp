/*
 * Keeps the current document, the results of signing it and the specimens in memory, as shared
 * buffers that are replaced whole and not changed in place. Fetching, file writing and building
 * new buffers happen before or after FLock is held; under it the members' pointers are read,
 * swapped or reset. A reader that took a buffer or a specimen list therefore keeps it intact while
 * another thread loads or clears.
 */
#include "component/Memory.h"

#include <sys/stat.h>

#include "component/Files.h"
#include "component/ErrorCodes.h"
#include "component/HttpTransport.h"

namespace {
using TSpecimenList = std::shared_ptr<const std::vector<THeldSpecimen>>;

// An absent result becomes a null pointer, which Exists reports as not held.
TqlxSharedBytes HeldBytes(std::optional<TqlxBytes> bytes) {
  return bytes ? MakeSharedBytes(std::move(*bytes)) : nullptr;
}

// Shares the whole list and not just its entry, so a specimen stays readable after Clear or
// SetWorkingSet has replaced the list. The index is not checked here; Item does that.
class TBuiltinSpecimen : public IqlxSpecimen {
 public:
  TBuiltinSpecimen(TSpecimenList list, std::size_t index) : FList(std::move(list)), FIndex(index) {}
  TqlxBytes SpecimenBitmap() override { return (*FList)[FIndex].Bitmap->Bytes(); }
  TqlxBytes PhotoJpeg() override { return (*FList)[FIndex].Photo->Bytes(); }
  // A missing photo is an empty buffer, not a null pointer: SetWorkingSet makes a buffer for both
  // parts of each specimen.
  bool HasPhoto() override { return !(*FList)[FIndex].Photo->empty(); }
  TqlxSharedBytes SharedSpecimenBitmap() override { return (*FList)[FIndex].Bitmap; }
  TqlxSharedBytes SharedPhotoJpeg() override { return (*FList)[FIndex].Photo; }

 private:
  const TSpecimenList FList;
  const std::size_t FIndex;
};

class TBuiltinSpecimens : public IqlxSpecimens {
 public:
  explicit TBuiltinSpecimens(TSpecimenList list) : FList(std::move(list)) {}
  int Count() override { return int(FList->size()); }
  std::shared_ptr<IqlxSpecimen> Item(int index) override {
    // With two specimens, 0 and 1 pass, while -1 and 2 throw.
    if (index < 0 || std::size_t(index) >= FList->size())
      throw EOleException("Specimen index " + std::to_string(index) + " is out of range");
    return std::make_shared<TBuiltinSpecimen>(FList, std::size_t(index));
  }

 private:
  const TSpecimenList FList;
};
}  // namespace

// The item is a pointer to one of the buffer members, so one function with one lock serves all
// four.
bool TBuiltinMemory::Exists(TItem item) {
  std::lock_guard<std::mutex> guard(FLock);
  return this->*item != nullptr;
}

TqlxSharedBytes TBuiltinMemory::Held(TItem item) {
  std::lock_guard<std::mutex> guard(FLock);
  return this->*item;
}

// Writes from its own reference without the lock, so a slow disk holds up no one, and a document
// replaced meanwhile does not change what is written. The file is readable and writable by its
// owner only.
void TBuiltinMemory::Save(TItem item, const std::string& what, const std::string& fileName) {
  const TqlxSharedBytes bytes = Held(item);
  if (!bytes) throw EOleException("No " + what + " is held in memory");
  WriteFileBytes(fileName, bytes->Span(), S_IRUSR | S_IWUSR);
}

// Gives callers something they can dereference without a check, as the Get...Buffer methods do.
// Document() in contrast answers null when nothing is held.
TqlxSharedBytes TBuiltinMemory::HeldOrEmpty(TItem item) {
  static const TqlxSharedBytes kEmpty = std::make_shared<const TqlxByteBuffer>();
  auto bytes = Held(item);
  return bytes ? bytes : kEmpty;
}

TqlxSharedBytes TBuiltinMemory::SharedDocumentBuffer() { return HeldOrEmpty(&TBuiltinMemory::FDocument); }
TqlxSharedBytes TBuiltinMemory::SharedSignedDocumentBuffer() {
  return HeldOrEmpty(&TBuiltinMemory::FSignedDocument);
}
TqlxSharedBytes TBuiltinMemory::SharedSignedDocumentFlatBuffer() {
  return HeldOrEmpty(&TBuiltinMemory::FSignedDocumentFlat);
}
TqlxSharedBytes TBuiltinMemory::SharedSpecimensFileBuffer() {
  return HeldOrEmpty(&TBuiltinMemory::FSpecimensFile);
}

// The answer holds only for that moment, since a later getter takes the lock anew. If the item has
// gone by then, the getter answers an empty buffer.
bool TBuiltinMemory::DocumentExists() { return Exists(&TBuiltinMemory::FDocument); }
bool TBuiltinMemory::SignedDocumentExists() { return Exists(&TBuiltinMemory::FSignedDocument); }
bool TBuiltinMemory::SignedDocumentFlatExists() { return Exists(&TBuiltinMemory::FSignedDocumentFlat); }
bool TBuiltinMemory::SpecimensFileExists() { return Exists(&TBuiltinMemory::FSpecimensFile); }
TqlxBytes TBuiltinMemory::GetDocumentBuffer() { return SharedDocumentBuffer()->Bytes(); }
TqlxBytes TBuiltinMemory::GetSignedDocumentBuffer() { return SharedSignedDocumentBuffer()->Bytes(); }
TqlxBytes TBuiltinMemory::GetSignedDocumentFlatBuffer() { return SharedSignedDocumentFlatBuffer()->Bytes(); }
TqlxBytes TBuiltinMemory::GetSpecimensFileBuffer() { return SharedSpecimensFileBuffer()->Bytes(); }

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
  // An empty list and not null, because TBuiltinSpecimens dereferences the list without a check.
  FSpecimens = std::make_shared<const std::vector<THeldSpecimen>>();
}

bool TBuiltinMemory::LoadDocumentFromFile(const std::string& AFilename, int APageIndex,
                                          std::string& AMessage) {
  // Fetched outside the lock: a slow server must not hold up memory files.
  try {
    // The document is set only after the fetch has succeeded, so a failed load keeps the earlier
    // one. The signed results and specimens stay as they are in both cases.
    SetDocument(MakeSharedBytes(FetchDocument(AFilename, FLimits)));
    AMessage.clear();
    if (FLastError) FLastError->Set(qeNone);
    return true;
  } catch (const EOleException& e) {
    AMessage = e.what();
    if (FLastError) FLastError->Set(qeFileNotReadable);
    return false;
  }
}

void TBuiltinMemory::LoadDocumentFromBuffer(const TqlxBytes& ABuffer) {
  SetDocument(std::make_shared<const TqlxByteBuffer>(std::span(ABuffer)));
}

// The list is a snapshot: a page that walks it sees the same count and items even if a new signing
// ends meanwhile.
std::shared_ptr<IqlxSpecimens> TBuiltinMemory::Specimens() {
  std::lock_guard<std::mutex> guard(FLock);
  return std::make_shared<TBuiltinSpecimens>(FSpecimens);
}

TqlxSharedBytes TBuiltinMemory::Document() { return Held(&TBuiltinMemory::FDocument); }

void TBuiltinMemory::SetDocument(TqlxSharedBytes document) {
  TqlxSharedBytes old;  // the last reference, if it is one, goes outside the lock
  // Declared after `old`, because locals are destroyed in reverse order: the lock is released
  // first, then the old buffer.
  std::lock_guard<std::mutex> guard(FLock);
  old = std::exchange(FDocument, std::move(document));
}

// Replaces everything held in one step. All new buffers are built before the lock is taken, and a
// result that is absent clears the earlier one, so nothing of the previous signing remains beside
// the new document.
void TBuiltinMemory::SetWorkingSet(TqlxSharedBytes document, TSigningResults results) {
  std::vector<THeldSpecimen> list;
  for (TSpecimenData& d : results.Specimens)
    list.push_back(THeldSpecimen{MakeSharedBytes(std::move(d.Bitmap)), MakeSharedBytes(std::move(d.Photo))});
  auto specimens = std::make_shared<const std::vector<THeldSpecimen>>(std::move(list));
  TqlxSharedBytes signedDocument = HeldBytes(std::move(results.SignedDocument));
  TqlxSharedBytes flat = HeldBytes(std::move(results.SignedDocumentFlat));
  TqlxSharedBytes archive = HeldBytes(std::move(results.SpecimensFile));
  std::lock_guard<std::mutex> guard(FLock);
  // After the swaps the locals and the parameter hold the old buffers. They were made before the
  // guard and so are released after it, which keeps freeing large documents out of the lock.
  std::swap(FDocument, document);
  std::swap(FSignedDocument, signedDocument);
  std::swap(FSignedDocumentFlat, flat);
  std::swap(FSpecimensFile, archive);
  std::swap(FSpecimens, specimens);
}
