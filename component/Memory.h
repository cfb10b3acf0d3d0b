#pragma once
// TBuiltinMemory: the built-in component's working set, kept in RAM for the
// life of the process: the document to sign, the signed document, its
// flattened copy, the specimens archive and the specimens.
//
// Threads: callable from any thread; one lock makes every read and change of
// the working set whole, so a reader never sees half of a signing's results.
// Items are held as shared immutable buffers: a change replaces the pointer,
// and a reader handed the old one keeps its bytes whole.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Imports/qlx_TLB.h"
#include "component/HttpTransport.h"
#include "component/LastError.h"

struct TSpecimenData {
  TqlxBytes Bitmap;
  TqlxBytes Photo;  // empty: no photo
};

// A specimen as the working set holds it.
struct THeldSpecimen {
  TqlxSharedBytes Bitmap;
  TqlxSharedBytes Photo;  // empty: no photo
};

// The results of one signing, set together with the document they came from.
// An item not produced stays empty (not held).
struct TSigningResults {
  std::optional<TqlxBytes> SignedDocument;
  std::optional<TqlxBytes> SignedDocumentFlat;
  std::optional<TqlxBytes> SpecimensFile;
  std::vector<TSpecimenData> Specimens;
};

class TBuiltinMemory : public IqlxMemory {
 public:
  // A load sets `lastError` (when given): 0, or qeFileNotReadable.
  explicit TBuiltinMemory(TDocumentLimits limits = {}, std::shared_ptr<TBuiltinLastError> lastError = nullptr)
      : FLimits(limits), FLastError(std::move(lastError)) {}
  bool DocumentExists() override;
  bool SignedDocumentExists() override;
  bool SignedDocumentFlatExists() override;
  bool SpecimensFileExists() override;
  TqlxBytes GetDocumentBuffer() override;
  TqlxBytes GetSignedDocumentBuffer() override;
  TqlxBytes GetSignedDocumentFlatBuffer() override;
  TqlxBytes GetSpecimensFileBuffer() override;
  TqlxSharedBytes SharedDocumentBuffer() override;
  TqlxSharedBytes SharedSignedDocumentBuffer() override;
  TqlxSharedBytes SharedSignedDocumentFlatBuffer() override;
  TqlxSharedBytes SharedSpecimensFileBuffer() override;
  void SaveDocumentToFile(const std::string& AFilename) override;
  void SaveSignedDocumentToFile(const std::string& AFilename) override;
  void SaveSignedDocumentFlatToFile(const std::string& AFilename) override;
  void SaveSpecimensFileToFile(const std::string& AFilename) override;
  void Clear() override;
  // A document that cannot be fetched leaves the working set as it was.
  bool LoadDocumentFromFile(const std::string& AFilename, int APageIndex,
                            std::string& AMessage) override;
  void LoadDocumentFromBuffer(const TqlxBytes& ABuffer) override;
  // A snapshot: later signings do not change a list already handed out.
  std::shared_ptr<IqlxSpecimens> Specimens() override;

  // Used by the core's signing; null when no document is held.
  TqlxSharedBytes Document();
  // A loaded document replaces only the document to sign.
  void SetDocument(TqlxSharedBytes document);
  // A signing replaces the document and all results in one step, so that a
  // reader never sees results beside a document they did not come from.
  void SetWorkingSet(TqlxSharedBytes document, TSigningResults results);

 private:
  const TDocumentLimits FLimits;
  const std::shared_ptr<TBuiltinLastError> FLastError;  // may be null
  using TItem = TqlxSharedBytes TBuiltinMemory::*;
  bool Exists(TItem item);
  TqlxSharedBytes Held(TItem item);         // null when not held
  TqlxSharedBytes HeldOrEmpty(TItem item);  // an empty array when not held
  void Save(TItem item, const std::string& what, const std::string& fileName);

  std::mutex FLock;  // guards every member below; null pointers: not held
  TqlxSharedBytes FDocument, FSignedDocument, FSignedDocumentFlat, FSpecimensFile;
  std::shared_ptr<const std::vector<THeldSpecimen>> FSpecimens =
      std::make_shared<const std::vector<THeldSpecimen>>();
};
