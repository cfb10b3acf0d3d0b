/*
 * Builds the factory of the component's objects from a program folder or from ready options. The
 * folder form reads limits and PKCS#11 modules out of "Setting.ini" into options and passes them
 * to the options form, which fills one TBuiltinContext with profile, memory, certificate store,
 * tokens and device certificates. The factory then hands that one context to the core, setting and
 * manager objects it makes, so they work on common state; the global setting and the HTTP client
 * are made without it.
 */
#include "component/BuiltinComponent.h"

#include <stdexcept>

#include "common/Convert.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "component/Context.h"
#include "component/Core.h"
#include "component/Devices.h"
#include "component/Files.h"
#include "component/HttpClient.h"

namespace {
class TBuiltinFactory : public IqlxFactory {
 public:
  explicit TBuiltinFactory(std::shared_ptr<TBuiltinContext> c) : FContext(std::move(c)) {}
  std::shared_ptr<IqlxCore> CreateCore() override { return std::make_shared<TBuiltinCore>(FContext); }
  std::shared_ptr<IqlxSetting> CreateSetting() override {
    return std::make_shared<TBuiltinSetting>(FContext);
  }
  std::shared_ptr<IqlxGlobalSetting> CreateGlobalSetting() override {
    return std::make_shared<TBuiltinGlobalSetting>();
  }
  std::shared_ptr<IqlxCursorManager> CreateCursorManager() override {
    return std::make_shared<TBuiltinCursorManager>(FContext);
  }
  std::shared_ptr<IqlxDisplayManager> CreateDisplayManager() override {
    return std::make_shared<TBuiltinDisplayManager>(FContext);
  }
  std::shared_ptr<IqlxHttpClient> CreateHttpClient() override {
    return std::make_shared<TBuiltinHttpClient>();
  }
  std::shared_ptr<IqlxMonitorManager> CreateMonitorManager() override {
    return std::make_shared<TBuiltinMonitorManager>(FContext);
  }
  // Its queries read the profile and the working set held in memory.
  bool QuickQueries() const override { return true; }
  // Without a window system of its own its settings are shown by the window.
  bool OwnSettingsDialog() const override { return false; }

 private:
  // The pointer is fixed for the factory's life, and shared ownership keeps the context alive for
  // as long as anyone still holds it.
  const std::shared_ptr<TBuiltinContext> FContext;
};
}  // namespace

std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const TBuiltinOptions& options) {
  const std::string programFolder = NormalizeFolder(options.ProgramFolder);
  const std::string profileFile =
      options.ProfileFile.empty() ? programFolder + kProfileFileName : options.ProfileFile;
  auto context = std::make_shared<TBuiltinContext>();
  context->Limits = options.Limits;
  // The memory is given the context's own LastError, so the context has to exist before it.
  context->Memory = std::make_shared<TBuiltinMemory>(options.Limits, context->LastError);
  context->Profile = LoadComponentProfile(profileFile, DefaultComponentDataFolder());
  // An explicit folder replaces the profile's here, before the store, settings and log paths below
  // are derived from it.
  if (!options.DataFolder.empty()) context->Profile.DataFolder = NormalizeFolder(options.DataFolder);
  const std::string data = NormalizeFolder(context->Profile.DataFolder);
  context->Store = std::make_unique<TManagedCertificateStore>(data + "certificates/");
  context->SettingsFile = data + "settings.xml";
  context->LogFile = data + "component.log";
  context->Tokens = std::make_unique<TTokenDirectory>(std::make_unique<TPkcs11Tokens>(options.Pkcs11Modules, options.Pkcs11Registered));
  const auto& certificates = context->Profile.Certificates;
  // The list keeps the profile's order, and the index tells the user which entry failed: a bad
  // second file is reported as certificates[1].file, followed by the loader's message. One failure
  // abandons the whole factory.
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    try {
      context->DeviceCertificates.push_back(LoadCertificateFile(certificates[i].File, certificates[i].Reader));
    } catch (const EOleException& e) {
      throw std::runtime_error(std::string(kProfileFileName) + ": certificates[" + std::to_string(i) +
                               "].file: " + e.what());
    }
  }
  return std::make_unique<TBuiltinFactory>(std::move(context));
}

TDocumentLimits ReadDocumentLimits(const std::string& iniFile) {
  const TIniFile ini = TIniFile::Loaded(iniFile);
  // Missing keys read as "", which gives the default, and so do 0 and negative numbers: a limit
  // cannot be switched off by setting it to 0.
  auto positive = [&](const char* key, int def) {
    const int value = IniIntDef(ini.ReadString("HTTPSERVER", key, ""), def);
    return value > 0 ? value : def;
  };
  constexpr uint64_t kMiB = 1024 * 1024;
  TDocumentLimits limits;
  // The default goes through whole MiB and back, so one that is no multiple of a MiB would be
  // rounded down. The product is 64-bit: 4096 gives 4294967296 bytes, more than a 32-bit int
  // holds.
  limits.MaxLocalBytes = uint64_t(positive("MaxDocumentMB", int(limits.MaxLocalBytes / kMiB))) * kMiB;
  limits.MaxFetchBytes = uint64_t(positive("MaxFetchMB", int(limits.MaxFetchBytes / kMiB))) * kMiB;
  limits.FetchTimeOut = std::chrono::milliseconds(positive("FetchTimeOut", int(limits.FetchTimeOut.count())));
  return limits;
}

void ReadPkcs11Settings(const std::string& iniFile, const std::string& programFolder, TBuiltinOptions& options) {
  const TIniFile ini = TIniFile::Loaded(iniFile);
  const std::string text = ini.ReadString("HTTPSERVER", "Pkcs11Modules", "");
  std::vector<std::string>& modules = options.Pkcs11Modules;
  // Modules already in the options are replaced, not added to, so a missing key leaves the list
  // empty.
  modules.clear();
  std::size_t start = 0;
  // Ends because the last item sets end to the text's size and start to one beyond it. A text
  // ending in a separator gives one more, empty item, which is dropped below.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";:", start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    // For an item of blanks only the search gives npos and this erases everything; in the next
    // line npos + 1 wraps to 0, which is harmless on the empty string.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    // With "a.so; lib/b.so" the first item is kept as it is and the second is resolved against the
    // program folder.
    if (!item.empty()) modules.push_back(item.find('/') == std::string::npos ? item : ResolveFileName(programFolder, item));
    start = end + 1;
  }
  options.Pkcs11Registered = ini.ReadString("HTTPSERVER", "Pkcs11Registered", "") != "0";
}

// ProfileFile and DataFolder stay empty, so the profile is looked for in the program folder and
// the data folder comes from the profile.
std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const std::string& programFolder) {
  TBuiltinOptions options;
  options.ProgramFolder = programFolder;
  options.Limits = ReadDocumentLimits(NormalizeFolder(programFolder) + "Setting.ini");
  ReadPkcs11Settings(NormalizeFolder(programFolder) + "Setting.ini", programFolder, options);
  return CreateBuiltinComponentFactory(options);
}
