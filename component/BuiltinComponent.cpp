#include "component/BuiltinComponent.h"

#include <stdexcept>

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

 private:
  const std::shared_ptr<TBuiltinContext> FContext;
};
}  // namespace

std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const TBuiltinOptions& options) {
  const std::string programFolder = NormalizeFolder(options.ProgramFolder);
  const std::string profileFile =
      options.ProfileFile.empty() ? programFolder + kProfileFileName : options.ProfileFile;
  auto context = std::make_shared<TBuiltinContext>();
  context->Profile = LoadComponentProfile(profileFile, DefaultComponentDataFolder());
  if (!options.DataFolder.empty()) context->Profile.DataFolder = NormalizeFolder(options.DataFolder);
  const std::string data = NormalizeFolder(context->Profile.DataFolder);
  context->Store = std::make_unique<TManagedCertificateStore>(data + "certificates/");
  context->SettingsFile = data + "settings.xml";
  context->LogFile = data + "component.log";
  const auto& certificates = context->Profile.Certificates;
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

std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const std::string& programFolder) {
  TBuiltinOptions options;
  options.ProgramFolder = programFolder;
  return CreateBuiltinComponentFactory(options);
}
