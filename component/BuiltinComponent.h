#pragma once
// The built-in signing component: a software component that needs no device.
// It keeps the working set in memory, loads documents from paths and URLs,
// uploads buffers, keeps managed certificates, and describes the machine
// (version, readers, tablets, device certificates, monitor, an optional
// simulated signer) from "component-profile.json" beside "Setting.ini".
//
// Threads: the factory and every object it makes may be used from any thread.
#include <memory>
#include <string>
#include <vector>

#include "Imports/qlx_TLB.h"
#include "component/HttpTransport.h"

struct TBuiltinOptions {
  std::string ProgramFolder;
  // Default: ProgramFolder + "component-profile.json".
  std::string ProfileFile;
  // Where the component keeps its certificate store, settings file and log.
  // Default: the profile's "dataFolder", else $XDG_DATA_HOME (or
  // ~/.local/share) + "/Quillora/component/".
  std::string DataFolder;
  // What pages may make the component read and fetch.
  TDocumentLimits Limits;
  // PKCS#11 modules loaded beside those p11-kit lists (vendor modules that
  // do not register): absolute paths, or names p11-kit finds in its module
  // folder.
  std::vector<std::string> Pkcs11Modules;
  // Also the modules p11-kit lists as registered with the system.
  bool Pkcs11Registered = true;
};

// The limits of section HTTPSERVER of the settings file: MaxDocumentMB (a
// local document), MaxFetchMB (a fetched one) and FetchTimeOut (milliseconds,
// a whole fetch). A missing, unreadable or non-positive value keeps the default.
TDocumentLimits ReadDocumentLimits(const std::string& iniFile);
// Sets Pkcs11Modules and Pkcs11Registered from section HTTPSERVER of the
// settings file: "Pkcs11Modules=" holds paths separated by ";" (or ":"), a
// relative one with a folder part resolved against `programFolder`, a bare
// file name left to p11-kit; "Pkcs11Registered=0" leaves out p11-kit's
// modules, anything else keeps them.
void ReadPkcs11Settings(const std::string& iniFile, const std::string& programFolder, TBuiltinOptions& options);

// Reads the profile and the device certificates it names. Throws
// std::runtime_error naming the file for a malformed profile or an unreadable
// device certificate, so a broken configuration stops the start.
std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const TBuiltinOptions& options);
// With the limits and modules of the folder's "Setting.ini".
std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const std::string& programFolder);
