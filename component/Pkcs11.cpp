/*
 * Lists PKCS#11 tokens, picks their signing certificates and signs with their keys, reaching the
 * modules through p11-kit. The first listing loads the modules; the token slots it hands out share
 * ownership of their module. Later calls take such a slot, lock its module and open a session,
 * logging in where the work needs it. Session and lock end with the call, so no login is kept for
 * the next one. Failed calls become EPdfSignError, and a vague failure while signing or checking a
 * PIN makes the tokens be listed again to see whether the token is gone. FLock is taken before a
 * module's lock, never while one is held.
 */
#include "component/Pkcs11.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/p11-kit.h>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>

#include "component/ErrorCodes.h"

// Shared by the list that loaded it and the slots handed out, so a slot kept longer than the list
// still finds the lock and the Gone mark and is refused instead of calling a finalised module.
struct TPkcs11Module {
  std::string Name;  // p11-kit's name, else the path it was loaded from
  CK_FUNCTION_LIST* F = nullptr;
  bool Registered = false;  // from p11-kit's list, released with it
  std::mutex Lock;          // serialises every call on this module; guards the two below
  bool Fresh = true;        // initialised and not listed since
  bool Gone = false;        // finalised: its tokens are no longer there
};

namespace {
// p11-kit is opened when tokens are first asked for: an instance that never
// lists or signs with one does not map it and its relocations (~0.45 MiB).
struct TP11Kit {
  // The types come from p11-kit's own declarations, so a pointer cannot drift from the header;
  // naming a function inside decltype does not link to it.
  decltype(&p11_kit_modules_load_and_initialize) ModulesLoadAndInitialize = nullptr;
  decltype(&p11_kit_modules_finalize) ModulesFinalize = nullptr;
  decltype(&p11_kit_module_get_flags) ModuleGetFlags = nullptr;
  decltype(&p11_kit_module_get_name) ModuleGetName = nullptr;
  decltype(&p11_kit_module_get_filename) ModuleGetFilename = nullptr;
  decltype(&p11_kit_module_load) ModuleLoad = nullptr;
  decltype(&p11_kit_module_release) ModuleRelease = nullptr;
  decltype(&p11_kit_module_initialize) ModuleInitialize = nullptr;
  decltype(&p11_kit_module_finalize) ModuleFinalize = nullptr;
  std::string Problem;  // why it cannot be used; empty when it can
};

// Built at the first call, once even when threads race for it. The library is not closed again, so
// the pointers stay valid. LoadOnce looks at Problem before it uses a pointer; the other users
// need a loaded module, which exists only after that check.
const TP11Kit& P11Kit() {
  static const TP11Kit kit = [] {
    TP11Kit k;
    void* lib = ::dlopen("libp11-kit.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      k.Problem = std::string("p11-kit cannot be loaded: ") + (why ? why : "libp11-kit.so.0 not found");
      return k;
    }
    const char* missing = nullptr;
    // Casts the symbol to the type of the member it fills and remembers the first name not found;
    // a single missing function rules out the whole library.
    auto take = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn && !missing) missing = name;
    };
    take(k.ModulesLoadAndInitialize, "p11_kit_modules_load_and_initialize");
    take(k.ModulesFinalize, "p11_kit_modules_finalize");
    take(k.ModuleGetFlags, "p11_kit_module_get_flags");
    take(k.ModuleGetName, "p11_kit_module_get_name");
    take(k.ModuleGetFilename, "p11_kit_module_get_filename");
    take(k.ModuleLoad, "p11_kit_module_load");
    take(k.ModuleRelease, "p11_kit_module_release");
    take(k.ModuleInitialize, "p11_kit_module_initialize");
    take(k.ModuleFinalize, "p11_kit_module_finalize");
    if (missing) k.Problem = std::string("p11-kit cannot be used: it lacks ") + missing;
    return k;
  }();
  return kit;
}
}  // namespace

std::string TTokenSlot::ModuleName() const { return Module ? Module->Name : std::string(); }

// The gravest flag wins, since a token may set several at once: with COUNT_LOW and FINAL_TRY both
// set the answer is FinalTry.
TPinTries PinTriesOf(CK_FLAGS flags) {
  if (flags & CKF_USER_PIN_LOCKED) return TPinTries::Locked;
  if (flags & CKF_USER_PIN_FINAL_TRY) return TPinTries::FinalTry;
  if (flags & CKF_USER_PIN_COUNT_LOW) return TPinTries::Low;
  return TPinTries::Unknown;
}

std::string Pkcs11ReturnName(CK_RV rv) {
  static const struct {
    CK_RV Rv;
    const char* Name;
  } names[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& n : names)
    if (n.Rv == rv) return n.Name;
  // Codes outside the table are written in hex: 0x80000001 gives CKR_0x80000001. The longest
  // result is 6 characters of prefix, 16 digits of a 64-bit code and the closing zero, 23 in all.
  char hex[24];
  std::snprintf(hex, sizeof hex, "CKR_0x%08lX", static_cast<unsigned long>(rv));
  return hex;
}

namespace {
// The bytes of a blank-padded PKCS#11 text, without the padding.
std::string Trimmed(const unsigned char* text, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(text), size);
  // Nothing but blanks gives npos and so an empty text; otherwise "Card   " is cut to 4
  // characters.
  const std::size_t end = s.find_last_not_of(' ');
  s.resize(end == std::string::npos ? 0 : end + 1);
  // A module may fill the field with zero bytes instead of blanks; the text ends at the first.
  const std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

std::string TokenName(const TTokenSlot& token) {
  return "\"" + (token.Label.empty() ? token.SlotDescription : token.Label) + "\"";
}

// The refusal for a failed call on a token, by what PKCS#11 says went wrong.
[[noreturn]] void Fail(CK_RV rv, const TTokenSlot& token, const std::string& doing) {
  const std::string name = TokenName(token);
  // Grouped by what the user can do about it. A closed session or a finalised module counts as
  // removal, like a pulled card. Codes not listed become qeTokenFailed, the one that TellIfGone
  // looks into again.
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      throw EPdfSignError(qePinWrong, "The token " + name + " did not accept the PIN");
    case CKR_PIN_LOCKED:
      throw EPdfSignError(qePinLocked, "The PIN of the token " + name +
                                           " is locked; unlock it with the card's own tool (PUK)");
    case CKR_FUNCTION_CANCELED:
      throw EPdfSignError(qeUserCancelled, "The PIN entry on the reader of " + name + " was cancelled");
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      throw EPdfSignError(qeTokenRemoved, "The token " + name + " was removed while " + doing);
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      throw EPdfSignError(qeMechanismNotSupported,
                          "The token " + name + " cannot make this signature (" + Pkcs11ReturnName(rv) + ")");
    default:
      throw EPdfSignError(qeTokenFailed,
                          "The token " + name + " failed while " + doing + " (" + Pkcs11ReturnName(rv) + ")");
  }
}

void Check(CK_RV rv, const TTokenSlot& token, const std::string& doing) {
  if (rv != CKR_OK) Fail(rv, token, doing);
}

// The module's lock, refusing a module that has been finalised for good.
std::unique_lock<std::mutex> Use(const TTokenSlot& token) {
  if (!token.Module) throw EPdfSignError(qeTokenNotFound, "No such token");
  std::unique_lock<std::mutex> g(token.Module->Lock);
  // Looked at under the lock, because the destructor sets Gone while holding it; checked before,
  // the module could be finalised between the check and the call.
  if (token.Module->Gone) Fail(CKR_CRYPTOKI_NOT_INITIALIZED, token, "the component stopped");
  // The caller must keep this lock for as long as it calls the module.
  return g;
}

// One session, closed when it goes; logged in users are logged out first.
class TSession {
 public:
  // The caller holds the module's lock in a variable declared before the session, so logout and
  // close still run under it. If opening fails the destructor does not run, as there is no session
  // to close.
  explicit TSession(const TTokenSlot& token) : FToken(token), F(token.Module->F) {
    Check(F->C_OpenSession(token.Slot, CKF_SERIAL_SESSION, nullptr, nullptr, &FHandle), token,
          "opening a session");
  }
  ~TSession() {
    if (FLoggedIn) F->C_Logout(FHandle);
    F->C_CloseSession(FHandle);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  CK_SESSION_HANDLE Handle() const { return FHandle; }
  CK_FUNCTION_LIST* Functions() const { return F; }

  // A pinpad reader takes no PIN from us: it asks the user itself.
  void Login(CK_USER_TYPE user, const TSecretText& pin) {
    // A null text of length 0 is how PKCS#11 asks for the reader's own PIN entry.
    CK_UTF8CHAR* text = nullptr;
    CK_ULONG length = 0;
    if (!FToken.Pinpad()) {
      text = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.Text().data()));
      length = pin.Text().size();
    }
    const CK_RV rv = F->C_Login(FHandle, user, text, length);
    // The login state belongs to the token and is shared by the application's sessions, so finding
    // the user logged in already counts as success.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) Fail(rv, FToken, "logging in");
    FLoggedIn = true;
  }

  // An object must match every attribute of the query. Handles are fetched up to 32 at a time
  // until a call gives none: 70 objects may come as 32, 32, 6 and 0.
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> query) {
    Check(F->C_FindObjectsInit(FHandle, query.data(), query.size()), FToken, "looking for objects");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    CK_RV rv;
    while ((rv = F->C_FindObjects(FHandle, batch, 32, &n)) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    // Ended before rv is checked, so that a failed search is closed too; one left active would
    // block the next C_FindObjectsInit of the session.
    F->C_FindObjectsFinal(FHandle);
    Check(rv, FToken, "looking for objects");
    return found;
  }

  // An attribute's bytes; empty when the object has none or hides it.
  std::string Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // Asked twice, since the size is not known: with a null pValue the call fills in the length,
    // and the second call fills the buffer and sets the length again.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = F->C_GetAttributeValue(FHandle, object, &a, 1);
    if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return {};
    Check(rv, FToken, "reading an object");
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    Check(F->C_GetAttributeValue(FHandle, object, &a, 1), FToken, "reading an object");
    value.resize(a.ulValueLen);
    return value;
  }

 private:
  // A reference, so the slot must outlive the session.
  const TTokenSlot& FToken;
  CK_FUNCTION_LIST* F;
  CK_SESSION_HANDLE FHandle = CK_INVALID_HANDLE;
  bool FLoggedIn = false;
};

// The attribute points at the caller's value, which must live until the search has started.
// PKCS#11 declares the pointer non-const even where it is only read, hence the cast.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), CK_ULONG(size)};
}

// The certificate's key may sign: a key usage with digitalSignature or
// nonRepudiation, or none at all (no restriction stated).
bool MaySign(X509* cert) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) return true;
  // One of the two bits is enough. A certificate whose usage is keyCertSign and cRLSign alone
  // gives 0 and is refused.
  return X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
}

// The same library file, also when named by another path.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  // stat follows symbolic links, so a link and its target agree in device and inode. A path that
  // cannot be looked up matches nothing, not even itself.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// For strings that p11-kit allocates and the caller must free; null becomes an empty text.
std::string TakeString(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// DigestInfo of a SHA-256 digest (RFC 8017), the input of a raw PKCS#1 v1.5 signature.
constexpr unsigned char kSha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A PKCS#11 ECDSA value (r and s, each the curve's size) as a DER ECDSA-Sig-Value.
std::string EcdsaDer(const std::string& raw, const TTokenSlot& token) {
  if (raw.empty() || raw.size() % 2)
    throw EPdfSignError(qeTokenFailed, "The token " + TokenName(token) + " gave an ECDSA value of the wrong size");
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // For P-256 the value has 64 bytes, so r and s take 32 each; for P-384 it has 96, two halves of
  // 48.
  const int half = int(raw.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(p, half, nullptr);
  BIGNUM* s = BN_bin2bn(p + half, half, nullptr);
  unsigned char* der = nullptr;
  int n = 0;
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Clearing the pointers then keeps the
  // calls below from freeing them twice; after a failure they are still freed there, and BN_free
  // does nothing on null.
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    // Because der is null, the encoder allocates the buffer, which has to go back through
    // OPENSSL_free. The size varies with the leading bits of r and s; for P-256 it is at most 72
    // bytes, 2 of header and 35 for each number.
    n = i2d_ECDSA_SIG(sig, &der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  if (n <= 0) throw EPdfSignError(qeSigningFailed, "The token's ECDSA value cannot be encoded");
  std::string out(reinterpret_cast<const char*>(der), std::size_t(n));
  OPENSSL_free(der);
  return out;
}
}  // namespace

// Nothing is loaded here; that waits for the first call of Tokens().
TPkcs11Tokens::TPkcs11Tokens(std::vector<std::string> modulePaths, bool useRegistered)
    : FModulePaths(std::move(modulePaths)), FUseRegistered(useRegistered) {}

TPkcs11Tokens::~TPkcs11Tokens() {
  // Finalised, which ends every session and login, but not unloaded: many
  // modules leave threads or exit handlers behind that must find their code.
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& m : FModules) {
    // Waits for a call in progress on this module; whoever gets the lock afterwards sees Gone.
    std::lock_guard<std::mutex> mg(m->Lock);
    m->Gone = true;
    // The registered modules are finalised together below. A module in the list means that p11-kit
    // was loaded, so the pointer is set.
    if (!m->Registered) P11Kit().ModuleFinalize(m->F);
  }
  if (FRegistered) P11Kit().ModulesFinalize(FRegistered);
}

// The caller holds FLock. FLoaded is set before the work, so a failure is not retried: its text
// stays in FProblems, and later listings use the modules that did load.
void TPkcs11Tokens::LoadOnce() {
  if (FLoaded) return;
  FLoaded = true;
  if (!FUseRegistered && FModulePaths.empty()) return;
  const TP11Kit& kit = P11Kit();
  if (!kit.Problem.empty()) return FProblems.push_back(kit.Problem);
  // The files of the modules taken so far, to notice a configured path that names one of them
  // again.
  std::vector<std::string> files;
  if (FUseRegistered) {
    FRegistered = kit.ModulesLoadAndInitialize(0);
    if (!FRegistered) FProblems.push_back("The PKCS#11 modules registered with p11-kit cannot be loaded");
    // The list ends with a null pointer. When there is no list the loop is skipped and the
    // configured paths are still tried.
    for (int i = 0; FRegistered && FRegistered[i]; ++i) {
      CK_FUNCTION_LIST* f = FRegistered[i];
      // Trust-policy modules hold the system's authorities, no keys.
      if (kit.ModuleGetFlags(f) & P11_KIT_MODULE_TRUSTED) continue;
      auto m = std::make_shared<TPkcs11Module>();
      m->F = f;
      m->Registered = true;
      m->Name = TakeString(kit.ModuleGetName(f));
      files.push_back(TakeString(kit.ModuleGetFilename(f)));
      FModules.push_back(std::move(m));
    }
  }
  for (const std::string& path : FModulePaths) {
    CK_FUNCTION_LIST* f = kit.ModuleLoad(path.c_str(), 0);
    if (!f) {
      FProblems.push_back("The PKCS#11 module " + path + " cannot be loaded");
      continue;
    }
    const std::string file = TakeString(kit.ModuleGetFilename(f));
    // Compared by file and not by the path's text; a second entry for one library would show its
    // tokens twice. This load has not been initialised yet, so it is released without finalising.
    if (std::any_of(files.begin(), files.end(), [&](const std::string& known) { return SameFile(known, file); })) {
      kit.ModuleRelease(f);  // listed already
      continue;
    }
    const CK_RV rv = kit.ModuleInitialize(f);
    if (rv != CKR_OK) {
      FProblems.push_back("The PKCS#11 module " + path + " cannot be initialised (" + Pkcs11ReturnName(rv) + ")");
      kit.ModuleRelease(f);
      continue;
    }
    auto m = std::make_shared<TPkcs11Module>();
    m->F = f;
    m->Name = path;
    files.push_back(file);
    FModules.push_back(std::move(m));
  }
}

std::vector<TTokenSlot> TPkcs11Tokens::Tokens() {
  std::vector<std::shared_ptr<TPkcs11Module>> modules;
  {
    std::lock_guard<std::mutex> g(FLock);
    LoadOnce();
    // The copy lets FLock go before the modules are called, which can take long, and its shared
    // pointers keep them alive meanwhile.
    modules = FModules;
  }
  std::vector<TTokenSlot> tokens;
  std::vector<std::string> problems;
  for (const auto& m : modules) {
    std::lock_guard<std::mutex> g(m->Lock);
    if (m->Gone) continue;
    CK_FUNCTION_LIST* f = m->F;
    // Asks for the count, then for the ids. The second call sets n again, as fewer slots may be
    // left by then; after a failure ids is empty.
    auto slotList = [&](CK_BBOOL present, std::vector<CK_SLOT_ID>& ids) {
      CK_ULONG n = 0;
      CK_RV rv = f->C_GetSlotList(present, nullptr, &n);
      ids.resize(n);
      if (rv == CKR_OK && n) rv = f->C_GetSlotList(present, ids.data(), &n);
      ids.resize(rv == CKR_OK ? n : 0);
      return rv;
    };
    std::vector<CK_SLOT_ID> ids;
    CK_RV rv = slotList(CK_FALSE, ids);
    // From the second listing on, a module with a slot not marked as hardware is finalised and
    // initialised again, so that it starts afresh. This would end open sessions, but a TSession
    // lives under this same lock, so none is open here.
    if (rv == CKR_OK && !m->Fresh) {
      const bool software = std::any_of(ids.begin(), ids.end(), [&](CK_SLOT_ID id) {
        CK_SLOT_INFO info{};
        return f->C_GetSlotInfo(id, &info) == CKR_OK && !(info.flags & CKF_HW_SLOT);
      });
      if (software) {
        P11Kit().ModuleFinalize(f);
        rv = P11Kit().ModuleInitialize(f);
      }
    }
    // Cleared before the result is looked at, so a module that fails now still counts as listed
    // the next time.
    m->Fresh = false;
    if (rv == CKR_OK) rv = slotList(CK_TRUE, ids);
    // A failing module costs its own tokens; the others are still listed.
    if (rv != CKR_OK) {
      problems.push_back("The PKCS#11 module " + m->Name + " cannot list its tokens (" + Pkcs11ReturnName(rv) + ")");
      continue;
    }
    for (CK_SLOT_ID id : ids) {
      CK_SLOT_INFO slot{};
      CK_TOKEN_INFO info{};
      // A card may be pulled between the listing and these calls; its slot is then passed over
      // without a problem text.
      if (f->C_GetSlotInfo(id, &slot) != CKR_OK || f->C_GetTokenInfo(id, &info) != CKR_OK) continue;
      // A blank token (SoftHSM's free slot, a card never personalised) holds nothing to sign with.
      if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      TTokenSlot t;
      t.Module = m;
      t.Slot = id;
      t.Label = Trimmed(info.label, sizeof info.label);
      t.Serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
      t.SlotDescription = Trimmed(slot.slotDescription, sizeof slot.slotDescription);
      // The state at this listing; TokenFlags() asks the token again.
      t.TokenFlags = info.flags;
      t.HardwareSlot = slot.flags & CKF_HW_SLOT;
      tokens.push_back(std::move(t));
    }
  }
  std::lock_guard<std::mutex> g(FLock);
  // Replaced and not added to: these texts describe the latest listing, while the loading problems
  // in FProblems stay.
  FListProblems = std::move(problems);
  return tokens;
}

std::vector<std::string> TPkcs11Tokens::LoadProblems() {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::string> all = FProblems;
  all.insert(all.end(), FListProblems.begin(), FListProblems.end());
  return all;
}

// Runs without a login, so it needs no PIN but sees only what the token shows to anyone; that is
// why hidden keys have to be inferred below.
std::vector<TTokenCertificate> TPkcs11Tokens::SigningCertificates(const TTokenSlot& token) {
  const auto g = Use(token);
  TSession s(token);
  const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  auto ids = [&](const CK_OBJECT_CLASS& c) {
    std::vector<std::string> out;
    for (CK_OBJECT_HANDLE o : s.Find({Attr(CKA_CLASS, &c, sizeof c)})) out.push_back(s.Attribute(o, CKA_ID));
    return out;
  };
  const std::vector<std::string> privateIds = ids(privClass);
  const std::vector<std::string> publicIds = ids(pubClass);
  // Most tokens show their private keys before login; the others show at
  // least the public key of each pair, or nothing of their keys at all.
  const bool hidesKeys = privateIds.empty() && (token.TokenFlags & CKF_LOGIN_REQUIRED);
  auto has = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<TTokenCertificate> out;
  for (CK_OBJECT_HANDLE o :
       s.Find({Attr(CKA_CLASS, &certClass, sizeof certClass), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof x509)})) {
    const std::string der = s.Attribute(o, CKA_VALUE);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TX509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    if (!cert || !MaySign(cert.get())) continue;
    const std::string id = s.Attribute(o, CKA_ID);
    // CKA_ID ties a certificate to its key. It passes when a visible private key has its id; when
    // private keys are hidden and a public key has it; or when no key is shown at all and the
    // certificate has an id and is not an authority's. With the private ids {01}, a certificate 02
    // is dropped even if there is a public key 02.
    const bool keyed = has(privateIds, id) ||
                       (hidesKeys && (has(publicIds, id) || (publicIds.empty() && !id.empty() &&
                                                             !(X509_get_extension_flags(cert.get()) & EXFLAG_CA))));
    if (!keyed) continue;
    out.push_back(TTokenCertificate{std::move(cert), id, s.Attribute(o, CKA_LABEL)});
  }
  // Tokens find objects in no stable order; a page counts on the numbering.
  std::sort(out.begin(), out.end(), [](const TTokenCertificate& a, const TTokenCertificate& b) {
    return std::tie(a.KeyId, a.Label) < std::tie(b.KeyId, b.Label);
  });
  return out;
}

std::vector<TX509Ptr> TPkcs11Tokens::AllCertificates(const TTokenSlot& token) {
  const auto g = Use(token);
  TSession s(token);
  const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  std::vector<TX509Ptr> out;
  // Filters neither by key nor by usage, so issuers' certificates stored on the token come too;
  // what does not parse as X.509 is left out.
  for (CK_OBJECT_HANDLE o : s.Find({Attr(CKA_CLASS, &certClass, sizeof certClass)})) {
    const std::string der = s.Attribute(o, CKA_VALUE);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, long(der.size()))) out.emplace_back(cert);
  }
  return out;
}

// Needs no session or login. The flags kept in the slot may be out of date, for instance after a
// wrong PIN.
CK_FLAGS TPkcs11Tokens::TokenFlags(const TTokenSlot& token) {
  const auto g = Use(token);
  CK_TOKEN_INFO info{};
  Check(token.Module->F->C_GetTokenInfo(token.Slot, &info), token, "reading its state");
  return info.flags;
}

// Goes by the certificate's key type and by what the token can sign with. For RSA a mechanism that
// hashes on the token is preferred; failing that, SignOnce hashes and the token signs the result.
TTokenMechanism TPkcs11Tokens::ChooseMechanism(const TTokenSlot& token, X509* certificate) {
  std::vector<CK_MECHANISM_TYPE> signing;
  {
    // The block gives the lock back before the choice, which no longer needs the token.
    const auto g = Use(token);
    CK_FUNCTION_LIST* f = token.Module->F;
    CK_ULONG n = 0;
    Check(f->C_GetMechanismList(token.Slot, nullptr, &n), token, "listing its mechanisms");
    std::vector<CK_MECHANISM_TYPE> all(n);
    if (n) Check(f->C_GetMechanismList(token.Slot, all.data(), &n), token, "listing its mechanisms");
    all.resize(n);
    for (CK_MECHANISM_TYPE m : all) {
      CK_MECHANISM_INFO info{};
      // A mechanism may be listed for verifying or making keys alone, so the signing flag decides.
      if (f->C_GetMechanismInfo(token.Slot, m, &info) == CKR_OK && (info.flags & CKF_SIGN)) signing.push_back(m);
    }
  }
  auto offers = [&](CK_MECHANISM_TYPE m) { return std::find(signing.begin(), signing.end(), m) != signing.end(); };
  const EVP_PKEY* key = X509_get0_pubkey(certificate);
  const std::string name = TokenName(token);
  switch (key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA:
      if (offers(CKM_SHA256_RSA_PKCS)) return TTokenMechanism::RsaSha256Pkcs;
      if (offers(CKM_RSA_PKCS)) return TTokenMechanism::RsaPkcsOverDigestInfo;
      throw EPdfSignError(qeMechanismNotSupported, "The token " + name + " offers no RSA PKCS#1 signature");
    // A key that its certificate restricts to PSS; a plain RSA key gets PKCS#1 v1.5 above even
    // when the token offers PSS.
    case EVP_PKEY_RSA_PSS:
      if (offers(CKM_SHA256_RSA_PKCS_PSS)) return TTokenMechanism::RsaSha256Pss;
      if (offers(CKM_RSA_PKCS_PSS)) return TTokenMechanism::RsaPssOverHash;
      throw EPdfSignError(qeMechanismNotSupported, "The token " + name + " offers no RSA-PSS signature");
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length);
      // If the name cannot be read, group stays empty and the curve is refused as unnamed.
      if (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "secp384r1") != 0)
        throw EPdfSignError(qeMechanismNotSupported,
                            std::string("The certificate's curve ") + (*group ? group : "(unnamed)") +
                                " is not supported; P-256 and P-384 are");
      if (offers(CKM_ECDSA)) return TTokenMechanism::EcdsaOverHash;
      throw EPdfSignError(qeMechanismNotSupported, "The token " + name + " offers no ECDSA signature");
    }
    default:
      throw EPdfSignError(qeMechanismNotSupported, "The certificate's key type cannot sign PDF documents here");
  }
}

bool TPkcs11Tokens::Present(const TTokenSlot& token) {
  // The slot number is not compared, so a token moved to another reader of the same module still
  // counts as present. Tokens() takes the modules' locks, so the caller must hold none.
  for (const TTokenSlot& t : Tokens())
    if (t.Module == token.Module && t.Label == token.Label && t.Serial == token.Serial) return true;
  return false;
}

// Throws the removal error, or returns and lets the caller rethrow the first one. Other codes skip
// the new listing, so a wrong PIN is reported at once. A card pulled while signing that answers
// CKR_DEVICE_ERROR first gives qeTokenFailed and ends here as qeTokenRemoved.
void TPkcs11Tokens::TellIfGone(const TTokenSlot& token, const EPdfSignError& e, const std::string& doing) {
  if (e.Code() == qeTokenFailed && !Present(token)) Fail(CKR_TOKEN_NOT_PRESENT, token, doing);
}

void TPkcs11Tokens::VerifyPin(const TTokenSlot& token, const TSecretText& pin) {
  try {
    const auto g = Use(token);
    TSession s(token);
    // The login is the whole test, and the session's end logs out again. A wrong PIN uses up one
    // of the token's tries.
    s.Login(CKU_USER, pin);
  } catch (const EPdfSignError& e) {
    // The lock and the session belonged to the try block and are gone by now; otherwise Present()
    // would wait for a lock this thread holds.
    TellIfGone(token, e, "checking the PIN");
    throw;
  }
}

std::string TPkcs11Tokens::Sign(const TTokenSlot& token, const std::string& keyId, TTokenMechanism mechanism,
                                std::string_view toBeSigned, const TSecretText& pin) {
  try {
    return SignOnce(token, keyId, mechanism, toBeSigned, pin);
  } catch (const EPdfSignError& e) {
    TellIfGone(token, e, "signing");
    throw;
  }
}

std::string TPkcs11Tokens::SignOnce(const TTokenSlot& token, const std::string& keyId, TTokenMechanism mechanism,
                                    std::string_view toBeSigned, const TSecretText& pin) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(toBeSigned.data()), toBeSigned.size(), hash);
  std::string input;
  // MGF1 and the message both use SHA-256, and the salt is as long as the hash, 32 bytes. The
  // mechanism points at this variable, so it must live until C_SignInit has returned.
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, SHA256_DIGEST_LENGTH};
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  switch (mechanism) {
    case TTokenMechanism::RsaSha256Pkcs:
      // The token hashes by itself, so it gets the whole data.
      input = toBeSigned;
      break;
    case TTokenMechanism::RsaPkcsOverDigestInfo:
      m.mechanism = CKM_RSA_PKCS;
      // CKM_RSA_PKCS pads and signs but does not hash, so its input is built here: 19 bytes of
      // prefix and 32 of hash make 51.
      input.assign(reinterpret_cast<const char*>(kSha256DigestInfoPrefix), sizeof kSha256DigestInfoPrefix);
      input.append(reinterpret_cast<const char*>(hash), sizeof hash);
      break;
    case TTokenMechanism::RsaSha256Pss:
    case TTokenMechanism::RsaPssOverHash:
      m.mechanism = mechanism == TTokenMechanism::RsaSha256Pss ? CKM_SHA256_RSA_PKCS_PSS : CKM_RSA_PKCS_PSS;
      m.pParameter = &pss;
      m.ulParameterLen = sizeof pss;
      if (mechanism == TTokenMechanism::RsaSha256Pss)
        input = toBeSigned;
      else
        input.assign(reinterpret_cast<const char*>(hash), sizeof hash);
      break;
    case TTokenMechanism::EcdsaOverHash:
      m.mechanism = CKM_ECDSA;
      input.assign(reinterpret_cast<const char*>(hash), sizeof hash);
      break;
  }

  const auto g = Use(token);
  TSession s(token);
  // The login comes before the search because a token may hide its private keys until then.
  s.Login(CKU_USER, pin);
  const CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  const std::vector<CK_OBJECT_HANDLE> keys =
      s.Find({Attr(CKA_CLASS, &privClass, sizeof privClass), Attr(CKA_ID, keyId.data(), keyId.size())});
  if (keys.empty())
    throw EPdfSignError(qeNoPrivateKey, "The token " + TokenName(token) + " holds no private key for the certificate");
  CK_FUNCTION_LIST* f = s.Functions();
  auto* data = reinterpret_cast<CK_BYTE*>(input.data());
  // Should several private keys share the id, the first one found signs.
  Check(f->C_SignInit(s.Handle(), &m, keys.front()), token, "signing");
  // A key that asks for its PIN at every use (a qualified signature key).
  const std::string always = s.Attribute(keys.front(), CKA_ALWAYS_AUTHENTICATE);
  // Has to stand between C_SignInit and C_Sign: a context-specific login approves the operation
  // just begun. On a pinpad reader the user is asked a second time.
  if (!always.empty() && always[0]) s.Login(CKU_CONTEXT_SPECIFIC, pin);
  CK_ULONG length = 0;
  // With a null buffer the call gives the length and leaves the operation active, so the next one
  // signs. The length may be an upper bound, hence the resize afterwards.
  Check(f->C_Sign(s.Handle(), data, input.size(), nullptr, &length), token, "signing");
  std::string value(length, '\0');
  Check(f->C_Sign(s.Handle(), data, input.size(), reinterpret_cast<CK_BYTE*>(value.data()), &length), token,
        "signing");
  value.resize(length);
  // RSA values are returned as the token gives them; ECDSA comes as bare r and s and is encoded
  // first.
  return mechanism == TTokenMechanism::EcdsaOverHash ? EcdsaDer(value, token) : value;
}
