#pragma once
// Which web pages may drive the signing component. A page is known by its
// origin (the Origin header, else the origin of its Referer); the server's own
// pages and local programs (no browser headers at all) are served as before,
// every other origin needs the administrator's list ([ORIGINS] in the
// settings file) or the user's Allow, asked once through the shell and kept in
// the user's settings store.
//
// Threads: every member may be called from any request thread; the shell's
// answer may arrive on any thread. One lock (FState->Lock) guards the
// remembered answers and the open questions.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ShellHooks.h"
#include "common/HttpTypes.h"

// Where a request comes from, as far as the browser tells.
struct TPageOrigin {
  enum TKind {
    Own,           // a page of the server's own origin
    LocalProgram,  // no browser headers: a program of this user
    Page,          // a web page of Origin
    Unknowable,    // a browser request that hides its origin, or that no page made
  } Kind = LocalProgram;
  std::string Origin;  // "scheme://host[:port]", lower case; Page only
};

// The origin of a URL ("https://a.example:8443/x?y" -> "https://a.example:8443");
// empty when the text is no absolute http(s) URL.
std::string UrlOrigin(const std::string& url);
// Whether a document of the server's origin (its decoded path) is content
// that is not the server's own: an uploaded file or a memory item.
using TForeignPage = std::function<bool(const std::string& document)>;
// Classifies a request that reached the server by `scheme` ("http"/"https").
// Own only for "Sec-Fetch-Site: same-origin" or, from a browser that sends no
// Sec-Fetch-Site, an Origin or Referer of the server's own origin whose
// Referer path `foreign` does not call foreign. A request the user's browser
// makes on its own ("Sec-Fetch-Site: none": a typed address, a bookmark, a
// link from another program) has no page and is Unknowable; so is one that
// names the server's origin while the browser says it is not same-origin
// (a sandboxed document of ours has an origin of its own).
TPageOrigin PageOriginOf(const TRequest& request, const std::string& scheme,
                         const TForeignPage& foreign = {});

// Whether the request loads a document to show (a link followed, an address
// typed, a form sent, a frame's page): "Sec-Fetch-Mode: navigate" or a
// document destination. Pages call commands from script, never so.
bool IsNavigation(const TRequest& request);
// Whether a command's reply tells nothing of the user's documents, devices or
// certificates, so that a navigation or a page that hides its origin may have
// it: "/version" only (which program answers, as the client script tells
// anyway). "/readers" and "/getsupportedtablets" tell which devices the user
// has and when a card is in; they stay with the pages the user trusts.
bool RevealsNothing(std::string_view document);
// What a command path asks of the component, as the user's question names it.
TConsentPurpose ConsentPurposeOf(std::string_view document);

class TOriginConsent {
 public:
  enum class TAnswer { Allowed, Denied, Unknown };
  // How a question ended for one waiting request.
  enum class TDecision { Allowed, Denied, TimedOut };
  using TDone = std::function<void(TDecision)>;
  static constexpr std::chrono::seconds kAnswerTimeout{60};
  // How long the commands a page used stay in memory before they are written.
  static constexpr std::chrono::seconds kUseFlushDelay{30};

  // `adminOrigins`: the [ORIGINS] lines' names whose value is "1"; `userFile`:
  // the user's settings store (see TOriginStore), read now, again whenever it
  // changed on disk, and written at every kept answer.
  TOriginConsent(const std::vector<std::string>& adminOrigins, std::string userFile);
  ~TOriginConsent();
  TOriginConsent(const TOriginConsent&) = delete;
  TOriginConsent& operator=(const TOriginConsent&) = delete;

  TAnswer Known(const std::string& origin) const;
  // Calls `done` once with the decision for an origin not known yet: the
  // user's answer through the shell; Denied without a shell; TimedOut when
  // no answer came within the answer time-out (that request only). Requests
  // of one origin waiting together share one question, which names the first
  // one's `purpose`; once none waits any more, the shell is told to take the
  // question back (WithdrawConsent).
  void Ask(const std::string& origin, TConsentPurpose purpose, IQlShell* shell, TDone done);
  void SetAnswerTimeout(std::chrono::milliseconds timeout);

  // One origin as the window's Sites page lists it.
  struct TSite {
    std::string Origin;
    TAnswer Answer = TAnswer::Allowed;  // Allowed or Denied
    bool ByAdministrator = false;       // allowed in [ORIGINS]; not the user's to change
    std::string Decided;                // UTC time of the user's answer ("2025-01-31T09:15:00Z"), or ""
    std::string LastUsed;               // UTC time of its last command, or ""
    std::vector<std::string> LastCommands;  // the commands it used last, the latest first
  };
  // Every origin allowed or denied, ordered by origin.
  std::vector<TSite> Sites() const;
  // The user's answer from the Sites page, kept with the time now and in force
  // for the next request; none revokes it (the origin is asked again, and
  // what it used is forgotten).
  void SetAnswer(const std::string& origin, std::optional<bool> allowed);
  // A command of the origin was let through; `command` is its path.
  void NoteUse(const std::string& origin, std::string_view command);

  struct TState;

 private:
  std::shared_ptr<TState> FState;
};

// The user's settings store: $XDG_CONFIG_HOME (default ~/.config) +
// "/Orvanto/Quillora.ini".
std::string UserSettingsFile();
