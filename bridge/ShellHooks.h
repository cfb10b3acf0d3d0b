#pragma once
// What the commands need from the application shell: the slide-show refresh
// and the size of the monitor that holds the main window. The shell
// implements it; without a shell the bridge answers headless (no refresh,
// the component's monitor size).
//
// Threads: called on connection threads under the command lock (AskConsent
// on a request thread, outside it); an implementation must marshal to its own
// thread when it needs to.
#include <functional>
#include <string>

// What a page asked for when its origin is not known yet.
enum class TConsentPurpose {
  Use,           // anything else: queries, settings, the signer's display
  Sign,          // "/sign"
  ReadFiles,     // loading documents, reading what the component holds
  SendFiles,     // uploading documents or signatures from the component
  Certificates,  // listing, installing or removing certificates
  Devices,       // the signature tablet, the camera, the screens
};

struct TConsentRequest {
  std::string Origin;
  TConsentPurpose Purpose = TConsentPurpose::Use;
};

// The user's answer: Allow and DenyAlways are kept in the user's store,
// DenyOnce refuses the requests waiting now and asks again next time.
enum class TConsentChoice { Allow, DenyOnce, DenyAlways };

class IQlShell {
 public:
  virtual ~IQlShell() = default;
  // Restarts or stops the configured slide show, as after a change of the
  // server's state.
  virtual void RefreshDisplayManager() = 0;
  // Width and height in pixels of the monitor that holds the main window.
  virtual void MonitorSize(int& width, int& height) = 0;
  // Asks the user whether the web page origin may use the signing component,
  // naming what the page asked for ("<origin> wants to sign documents on this
  // computer"). Returns at once; `answer` is called once, from any thread,
  // with the user's choice. The default asks through the short form below.
  virtual void AskConsent(const TConsentRequest& request, std::function<void(TConsentChoice)> answer) {
    AskOrigin(request.Origin, [answer = std::move(answer)](bool allowed) {
      answer(allowed ? TConsentChoice::Allow : TConsentChoice::DenyAlways);
    });
  }
  // Takes back an open question about `origin` that nobody waits for any
  // more (the page's request timed out): it closes without an answer.
  virtual void WithdrawConsent(const std::string& origin) {}
  // The short form: Allow or Deny, both kept. A shell that cannot ask
  // refuses.
  virtual void AskOrigin(const std::string& origin, std::function<void(bool allowed)> answer) {
    answer(false);
  }
};
