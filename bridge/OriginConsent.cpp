/*
 * Settles whether a web page may drive the component by reducing request headers to an origin and
 * matching that against known answers. UrlOrigin gives page addresses and administrator entries
 * one normal form, so plain string equality is enough for the lookups. Ask queues a request behind
 * one question per origin. The wait ends with the shell's answer, its deadline in the watch thread
 * or destruction of the object, whichever comes first. Each of these takes the callback out of the
 * shared state under the lock and calls it after releasing the lock, so one callback cannot be
 * ended twice.
 */
#include "bridge/OriginConsent.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bridge/OriginConsentStore.h"
#include "bridge/ShellHooks.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "server/RequestHead.h"

std::string UrlOrigin(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return {};
  const std::string scheme = LowerCase(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  const std::size_t end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return {};
  authority = LowerCase(authority);
  // The default port is no part of an origin's text.
  const std::string defaultPort = scheme == "https" ? ":443" : ":80";
  // A colon inside the brackets of an IPv6 address is not a port separator. In "[::1]" the last
  // colon is at 2, before the bracket at 4, so nothing is cut; in "[::1]:80" it is at 5 and the
  // port goes.
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
      authority.substr(colon) == defaultPort)
    authority.resize(colon);
  const std::string origin = scheme + "://" + authority;
  return origin;
}

TPageOrigin PageOriginOf(const TRequest& request, const std::string& scheme, const TForeignPage& foreign) {
  const std::string site = LowerCase(request.Headers.Get("Sec-Fetch-Site"));
  if (site == "same-origin") return {TPageOrigin::Own, {}};
  std::string origin = request.Headers.Get("Origin");
  const bool hasOrigin = !origin.empty();
  // The Referer counts only when there is no Origin header. With an Origin present it stays empty,
  // which also skips the document check at the end.
  const std::string referer = hasOrigin ? std::string() : request.Headers.Get("Referer");
  if (!hasOrigin) origin = UrlOrigin(referer);
  else origin = UrlOrigin(origin);  // "null" and other opaque origins give ""
  if (origin.empty()) {
    const bool browser = hasOrigin || request.Headers.Has("Referer") || !site.empty() ||
                         request.Headers.Has("Sec-Fetch-Mode") || request.Headers.Has("Sec-Fetch-Dest");
    return {browser ? TPageOrigin::Unknowable : TPageOrigin::LocalProgram, {}};
  }
  if (origin != UrlOrigin(scheme + "://" + request.Host() + "/")) return {TPageOrigin::Page, origin};
  // Our origin named by a page the browser does not call same-origin.
  if (!site.empty()) return {TPageOrigin::Unknowable, {}};
  // An older browser: the referring document must be one of ours.
  std::string document;
  if (!referer.empty() && foreign && (TargetDocument(referer, document) || foreign(document)))
    return {TPageOrigin::Unknowable, {}};
  return {TPageOrigin::Own, {}};
}

TConsentPurpose ConsentPurposeOf(std::string_view document) {
  static const std::map<std::string_view, TConsentPurpose> kPurposes = {
      {"/sign", TConsentPurpose::Sign},
      {"/loaddocumentinmemory", TConsentPurpose::ReadFiles},
      {"/isdocumentinmemory", TConsentPurpose::ReadFiles},
      {"/readdocumentarray", TConsentPurpose::ReadFiles},
      {"/readsigneddocumentarray", TConsentPurpose::ReadFiles},
      {"/readsigneddocumentflatarray", TConsentPurpose::ReadFiles},
      {"/uploadsigneddocumentfrommemory", TConsentPurpose::SendFiles},
      {"/uploadsigneddocumentflatfrommemory", TConsentPurpose::SendFiles},
      {"/uploadspecimensfrommemory", TConsentPurpose::SendFiles},
      {"/getcertificates", TConsentPurpose::Certificates},
      {"/installmanagedcertificate", TConsentPurpose::Certificates},
      {"/uninstallmanagedcertificate", TConsentPurpose::Certificates},
      {"/getphoto", TConsentPurpose::Devices},
      {"/getbiometricdata", TConsentPurpose::Devices},
      {"/verifydevice", TConsentPurpose::Devices},
      {"/showdocumenttothesigner", TConsentPurpose::Devices},
      {"/selectsignatureposition", TConsentPurpose::Devices},
      {"/turnoffallsecondarymonitors", TConsentPurpose::Devices},
      {"/turnonallsecondarymonitors", TConsentPurpose::Devices},
  };
  // The keys are compared in lower case, so a new entry in the table must be written that way. A
  // path not listed falls back to the general Use purpose.
  const auto it = kPurposes.find(LowerCase(std::string(document)));
  return it == kPurposes.end() ? TConsentPurpose::Use : it->second;
}

bool IsNavigation(const TRequest& request) {
  const std::string mode = LowerCase(request.Headers.Get("Sec-Fetch-Mode"));
  if (mode == "navigate" || mode == "nested-navigate") return true;
  const std::string dest = LowerCase(request.Headers.Get("Sec-Fetch-Dest"));
  return dest == "document" || dest == "iframe" || dest == "frame" || dest == "fencedframe";
}

bool RevealsNothing(std::string_view document) { return SameText(document, "/version"); }

// An empty XDG_CONFIG_HOME counts as unset, so the folder then comes from HOME.
std::string UserSettingsFile() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = x && *x ? x : std::string(home ? home : "") + "/.config";
  return NormalizeFolder(base) + "Orvanto/Quillora.ini";
}

// Owned by TOriginConsent through a shared pointer; the shell's callback holds a weak one, so an
// answer may arrive after the owner is gone.
struct TOriginConsent::TState {
  std::mutex Lock;  // guards everything below
  std::condition_variable Changed;
  std::set<std::string> Admin;
  std::unique_ptr<TOriginStore> Store;
  // When noted uses go to the file: a while after the first one not written.
  std::optional<std::chrono::steady_clock::time_point> FlushAt;
  std::chrono::milliseconds Timeout{kAnswerTimeout};
  struct TWaiting {
    std::chrono::steady_clock::time_point Deadline;
    TDone Done;
  };
  std::multimap<std::string, TWaiting> Waiting;
  // The questions the shell has not answered yet, each with its number (an
  // answer to an earlier, withdrawn question of the origin is only kept) and
  // the shell that shows it.
  struct TAsking {
    std::uint64_t Id;
    IQlShell* Shell;
  };
  std::map<std::string, TAsking> Asking;
  // Incremented before use, so the first question is number 1 and 0 can mean "no question to send"
  // in Ask.
  std::uint64_t LastId = 0;
  bool Stop = false;
  std::thread Watch;  // ends waits whose answer is late

  // Takes the waiting requests of one origin (all of them, or only the late ones).
  std::vector<TDone> Take(const std::string& origin, bool lateOnly) {
    // The caller must hold Lock. The callbacks are moved out rather than called here, so that the
    // caller can run them after unlocking.
    std::vector<TDone> out;
    const auto now = std::chrono::steady_clock::now();
    auto [b, e] = Waiting.equal_range(origin);
    for (auto it = b; it != e;) {
      if (lateOnly && it->second.Deadline > now) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second.Done));
      it = Waiting.erase(it);
    }
    return out;
  }

  void WatchLoop() {
    std::unique_lock lock(Lock);
    while (!Stop) {
      if (Waiting.empty() && !FlushAt) {
        Changed.wait(lock);
        continue;
      }
      // Waiting is ordered by origin, not by deadline, so the earliest moment is found by going
      // through all entries.
      auto next = FlushAt ? *FlushAt : Waiting.begin()->second.Deadline;
      for (const auto& [o, w] : Waiting) next = std::min(next, w.Deadline);
      // A notification means that a wait or a flush time was added, so the wake-up time is worked
      // out again. If it has already passed, the next wait times out at once.
      if (Changed.wait_until(lock, next) != std::cv_status::timeout) continue;
      // The wake-up may belong to a request's deadline instead, in which case the flush stays
      // scheduled.
      if (FlushAt && *FlushAt <= std::chrono::steady_clock::now()) {
        FlushAt.reset();
        Store->Flush();
      }
      std::vector<TDone> late;
      // The origins are copied first because Take erases from Waiting, which would invalidate an
      // iterator of a loop over it.
      std::set<std::string> origins;
      for (const auto& [o, w] : Waiting) origins.insert(o);
      // A question nobody waits for any more is taken back from the screen.
      std::vector<std::pair<IQlShell*, std::string>> withdrawn;
      for (const auto& o : origins) {
        for (auto& d : Take(o, true)) late.push_back(std::move(d));
        const auto asking = Asking.find(o);
        // With a 60 s time-out and requests at 0 s and 40 s, the first ends at 60 s while the
        // question stays up; the second ends at 100 s and the question is withdrawn.
        if (!Waiting.count(o) && asking != Asking.end()) {
          withdrawn.emplace_back(asking->second.Shell, o);
          Asking.erase(asking);
        }
      }
      // The mutex is not recursive: a callback or shell that called back into this object with the
      // lock held would deadlock.
      lock.unlock();
      for (auto& [shell, origin] : withdrawn) shell->WithdrawConsent(origin);
      for (auto& d : late) d(TDecision::TimedOut);
      lock.lock();
    }
  }
};

TOriginConsent::TOriginConsent(const std::vector<std::string>& adminOrigins, std::string userFile)
    : FState(std::make_shared<TState>()) {
  // Entries go through the same normal form as page origins; one that is not an http or https
  // origin is dropped.
  for (const auto& o : adminOrigins)
    if (auto origin = UrlOrigin(o + "/"); !origin.empty()) FState->Admin.insert(origin);
  FState->Store = std::make_unique<TOriginStore>(std::move(userFile));
  // Started last, when the state is complete. A raw pointer is enough because the destructor joins
  // the thread before giving up its share of the state.
  FState->Watch = std::thread([s = FState.get()] { s->WatchLoop(); });
}

TOriginConsent::~TOriginConsent() {
  std::vector<TDone> rest;
  {
    std::lock_guard lock(FState->Lock);
    // Set under the lock, so the watch thread cannot miss it between testing Stop and starting to
    // wait.
    FState->Stop = true;
    for (auto& [o, w] : FState->Waiting) rest.push_back(std::move(w.Done));
    FState->Waiting.clear();
    // Uses noted within the flush delay would be lost here, since the watch thread ends without
    // another flush.
    if (FState->Store->Dirty()) FState->Store->Flush();
  }
  FState->Changed.notify_all();
  FState->Watch.join();
  for (auto& d : rest) d(TDecision::Denied);
}

TOriginConsent::TAnswer TOriginConsent::Known(const std::string& origin) const {
  std::lock_guard lock(FState->Lock);
  // The administrator's list comes first, so a stored denial by the user does not override it.
  if (FState->Admin.count(origin)) return TAnswer::Allowed;
  FState->Store->Refresh();  // an edit of the file counts at once
  const std::optional<bool> answer = FState->Store->Answer(origin);
  if (!answer) return TAnswer::Unknown;
  return *answer ? TAnswer::Allowed : TAnswer::Denied;
}

std::vector<TOriginConsent::TSite> TOriginConsent::Sites() const {
  std::lock_guard lock(FState->Lock);
  FState->Store->Refresh();
  std::map<std::string, TSite> sites;
  for (const auto& [origin, r] : FState->Store->Records()) {
    // A record may hold just a noted use without an answer; such an origin is not listed on that
    // ground.
    if (!r.Allowed) continue;
    TSite& site = sites[origin];
    site.Origin = origin;
    site.Answer = *r.Allowed ? TAnswer::Allowed : TAnswer::Denied;
    site.Decided = r.Decided;
    site.LastUsed = r.LastUsed;
    site.LastCommands = r.Commands;
  }
  // Added after the user's records, so an origin in both gives one entry: allowed by the
  // administrator, with the user's times and commands kept.
  for (const std::string& origin : FState->Admin) {
    TSite& site = sites[origin];
    site.Origin = origin;
    site.Answer = TAnswer::Allowed;
    site.ByAdministrator = true;
  }
  std::vector<TSite> out;
  for (auto& [origin, site] : sites) out.push_back(std::move(site));
  return out;
}

void TOriginConsent::SetAnswer(const std::string& origin, std::optional<bool> allowed) {
  std::lock_guard lock(FState->Lock);
  FState->Store->Decide(origin, allowed);
}

void TOriginConsent::NoteUse(const std::string& origin, std::string_view command) {
  {
    std::lock_guard lock(FState->Lock);
    FState->Store->NoteUse(origin, command);
    // The first unwritten use sets the time and later ones join it: uses at 0, 10 and 29 s are all
    // written at about 30 s.
    if (FState->FlushAt) return;
    FState->FlushAt = std::chrono::steady_clock::now() + kUseFlushDelay;
  }
  // Without this the watch thread could sleep on in its untimed wait and the flush would not come
  // due.
  FState->Changed.notify_all();
}

void TOriginConsent::SetAnswerTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(FState->Lock);
  // Requests already waiting keep the deadline they were given in Ask.
  FState->Timeout = timeout;
}

void TOriginConsent::Ask(const std::string& origin, TConsentPurpose purpose, IQlShell* shell, TDone done) {
  if (!shell) return done(TDecision::Denied);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(FState->Lock);
    if (FState->Stop) return done(TDecision::Denied);
    // Queued before the shell is asked, so an answer given from within AskConsent already finds
    // the request.
    FState->Waiting.emplace(origin, TState::TWaiting{std::chrono::steady_clock::now() + FState->Timeout,
                                                     std::move(done)});
    if (!FState->Asking.count(origin)) {
      id = ++FState->LastId;
      FState->Asking[origin] = {id, shell};
    }
  }
  FState->Changed.notify_all();
  // Another request of this origin has a question open, and its answer will end this wait too.
  if (!id) return;
  std::weak_ptr<TState> weak = FState;
  // Called without the lock, because the shell may answer before returning and the callback takes
  // the lock itself.
  shell->AskConsent({origin, purpose}, [weak, origin, id](TConsentChoice choice) {
    auto s = weak.lock();
    if (!s) return;
    const bool allowed = choice == TConsentChoice::Allow;
    // DenyOnce refuses the requests waiting now but stores nothing, so a later request of the
    // origin can be asked about again.
    const bool keep = choice != TConsentChoice::DenyOnce;
    std::vector<TDone> waiting;
    {
      std::lock_guard lock(s->Lock);
      const auto asking = s->Asking.find(origin);
      // If question 1 was withdrawn and question 2 is open for the same origin, a late answer to 1
      // does not match and leaves the requests behind 2 waiting.
      if (asking != s->Asking.end() && asking->second.Id == id) {
        s->Asking.erase(asking);
        waiting = s->Take(origin, false);
      }
      if (keep) s->Store->Decide(origin, allowed);
    }
    for (auto& d : waiting) d(allowed ? TDecision::Allowed : TDecision::Denied);
  });
}
