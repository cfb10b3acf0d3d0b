#pragma once
// TSitesPage: the window's list of the web page origins that may or may not
// use the signing component: those the user allowed or denied (with when the
// answer was given) and those the administrator allowed, each with when it
// last used the component and which commands. Revoke (the site is asked again
// at its next request) and Allow take effect at once. While open it follows
// the store, so an answer given meanwhile or an edit of the file shows within
// a second.
//
// Threads: the user-interface thread only.
#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;
class TOriginConsent;
class TTranslator;

class TSitesPage : public QDialog {
 public:
  static constexpr const char* kObjectName = "sitesPage";
  enum TColumn { ColSite, ColAnswer, ColDecided, ColLastUsed, ColCommands, ColCount };

  // `consent` gives the rules in force at each refresh (the server makes them
  // anew when it reads its settings); null while there are none.
  TSitesPage(std::function<TOriginConsent*()> consent, const TTranslator& lang, QWidget* parent = nullptr);

  // Reads the list again, keeping the selected site selected.
  void Refresh();
  QTreeWidget* List() const { return FList; }
  QPushButton* RevokeButton() const { return FRevoke; }
  QPushButton* AllowButton() const { return FAllow; }

  // "2025-01-31T09:15:00Z" as the local time "2025-01-31 10:15"; "" stays "".
  static std::string LocalTime(const std::string& utc);

 private:
  void UpdateButtons();
  void Answer(bool allow);

  const std::function<TOriginConsent*()> FConsent;
  const TTranslator& FLang;
  QTreeWidget* FList = nullptr;
  QLabel* FEmpty = nullptr;
  QPushButton* FRevoke = nullptr;
  QPushButton* FAllow = nullptr;
  QTimer* FFollow = nullptr;
  std::string FShown;  // what the list shows, to see whether it changed
  bool FBuilt = false;
};
