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
};

// The limits of section HTTPSERVER of the settings file: MaxDocumentMB (a
// local document), MaxFetchMB (a fetched one) and FetchTimeOut (milliseconds,
// a whole fetch). A missing, unreadable or non-positive value keeps the default.
TDocumentLimits ReadDocumentLimits(const std::string& iniFile);

// Reads the profile and the device certificates it names. Throws
// std::runtime_error naming the file for a malformed profile or an unreadable
// device certificate, so a broken configuration stops the start.
std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const TBuiltinOptions& options);
// With the limits of the folder's "Setting.ini".
std::unique_ptr<IqlxFactory> CreateBuiltinComponentFactory(const std::string& programFolder);
