/*
 * Lists the web origins that have an answer on record and lets the user allow or revoke them. A
 * timer calls Refresh, which fetches the current rules, compares a text made from them with what
 * is shown, and rebuilds the list only on a difference. Each row carries its origin and an answer
 * code as item data; UpdateButtons and Answer work from these, not from the translated texts.
 * Answer changes the store and then refreshes, so the list is filled from the store alone.
 */
#include "app/desktop/SitesPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <ctime>

#include "app/LangManager.h"
#include "bridge/OriginConsent.h"

namespace {
constexpr const char* kSection = "Sites";
constexpr int kFollowMs = 1000;
// Item data: the origin, and whether the user may change its answer.
constexpr int kOriginRole = Qt::UserRole;
constexpr int kAnswerRole = Qt::UserRole + 1;  // 1 allowed, 0 denied, -1 the administrator's
}  // namespace

std::string TSitesPage::LocalTime(const std::string& utc) {
  std::tm tm{};
  // Empty text or text in another form is returned unchanged, so an odd entry still shows as it
  // was stored.
  if (utc.empty() || !::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return utc;
  // timegm reads the fields as UTC, where mktime would take them as local time. The conversion
  // below then adds the zone: 09:15 UTC shows as 10:15 one hour east. Seconds are dropped.
  const std::time_t t = ::timegm(&tm);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

TSitesPage::TSitesPage(std::function<TOriginConsent*()> consent, const TTranslator& lang, QWidget* parent)
    : QDialog(parent), FConsent(std::move(consent)), FLang(lang) {
  auto text = [this](const char* item) { return QString::fromStdString(FLang.Text(kSection, item)); };
  setObjectName(kObjectName);
  setWindowTitle(text("Title") + " - Quillora HTTP Local Server");
  setAttribute(Qt::WA_DeleteOnClose);

  FList = new QTreeWidget;
  FList->setObjectName("sitesList");
  FList->setColumnCount(ColCount);
  FList->setHeaderLabels({text("Site"), text("Answer"), text("Decided"), text("LastUsed"), text("Commands")});
  FList->setRootIsDecorated(false);
  FList->setAllColumnsShowFocus(true);
  FList->setSelectionMode(QAbstractItemView::SingleSelection);
  FList->header()->setStretchLastSection(true);
  FEmpty = new QLabel(text("Empty"));
  FEmpty->setObjectName("sitesEmpty");
  auto* hint = new QLabel(text("Hint"));
  hint->setWordWrap(true);

  FRevoke = new QPushButton(text("Revoke"));
  FRevoke->setObjectName("sitesRevoke");
  FAllow = new QPushButton(text("Allow"));
  FAllow->setObjectName("sitesAllow");
  auto* close = new QPushButton(text("Close"));
  connect(FRevoke, &QPushButton::clicked, this, [this] { Answer(false); });
  connect(FAllow, &QPushButton::clicked, this, [this] { Answer(true); });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  connect(FList, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FRevoke);
  buttons->addWidget(FAllow);
  buttons->addStretch();
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FList);
  layout->addWidget(FEmpty);
  layout->addWidget(hint);
  layout->addLayout(buttons);
  resize(880, 320);

  FFollow = new QTimer(this);
  FFollow->setInterval(kFollowMs);
  connect(FFollow, &QTimer::timeout, this, [this] { Refresh(); });
  FFollow->start();
  Refresh();
}

void TSitesPage::Refresh() {
  QString selected;
  // Remembered by origin, since rebuilding the list deletes its items.
  if (QTreeWidgetItem* item = FList->currentItem()) selected = item->data(ColSite, kOriginRole).toString();
  // Fetched anew each time and not kept, because the object may be replaced between two refreshes.
  // Null gives an empty list.
  TOriginConsent* consent = FConsent ? FConsent() : nullptr;
  const std::vector<TOriginConsent::TSite> sites = consent ? consent->Sites() : std::vector<TOriginConsent::TSite>{};
  // Built again only when something changed, so the list keeps its scrolling.
  std::string shown;
  for (const TOriginConsent::TSite& site : sites) {
    // One line of text for each site, with what its row depends on. Answer and administrator flag
    // become digits: an answer with the enum value 1, given by the user, adds "10".
    shown += site.Origin + ' ' + char('0' + int(site.Answer)) + char('0' + site.ByAdministrator) + ' ' + site.Decided +
             ' ' + site.LastUsed;
    for (const std::string& c : site.LastCommands) shown += ' ' + c;
    shown += '\n';
  }
  // FBuilt makes the first call go on even with no sites, when both texts are empty; otherwise the
  // label for the empty list would not be set.
  if (FBuilt && shown == FShown) return UpdateButtons();
  FBuilt = true;
  FShown = shown;
  FList->clear();
  for (const TOriginConsent::TSite& site : sites) {
    const bool allowed = site.Answer == TOriginConsent::TAnswer::Allowed;
    // The administrator's mark comes before the answer itself, both in this text and in the code
    // stored below, which makes such a row read-only.
    const char* answer = site.ByAdministrator ? "Administrator" : allowed ? "Allowed" : "Denied";
    std::string commands;
    for (const std::string& c : site.LastCommands) commands += (commands.empty() ? "" : ", ") + c;
    auto* item = new QTreeWidgetItem(
        FList, QStringList{QString::fromStdString(site.Origin), QString::fromStdString(FLang.Text(kSection, answer)),
                           QString::fromStdString(LocalTime(site.Decided)),
                           QString::fromStdString(LocalTime(site.LastUsed)), QString::fromStdString(commands)});
    item->setData(ColSite, kOriginRole, QString::fromStdString(site.Origin));
    item->setData(ColSite, kAnswerRole, site.ByAdministrator ? -1 : allowed ? 1 : 0);
    // A site that has left the list is not selected again.
    if (item->text(ColSite) == selected) FList->setCurrentItem(item);
  }
  // Stops before the last column, which stretches to fill the rest of the width.
  for (int c = 0; c < ColCommands; ++c) FList->resizeColumnToContents(c);
  FEmpty->setVisible(sites.empty());
  UpdateButtons();
}

// No selection counts as -1, like an administrator's row, and turns both buttons off. A denied
// site (0) may be allowed or revoked; an allowed one (1) only revoked.
void TSitesPage::UpdateButtons() {
  QTreeWidgetItem* item = FList->currentItem();
  const int answer = item ? item->data(ColSite, kAnswerRole).toInt() : -1;
  FRevoke->setEnabled(answer >= 0);
  FAllow->setEnabled(answer == 0);
}

void TSitesPage::Answer(bool allow) {
  QTreeWidgetItem* item = FList->currentItem();
  TOriginConsent* consent = FConsent ? FConsent() : nullptr;
  // Checked again here, as the rules may have gone since the buttons were last updated.
  if (!item || !consent || item->data(ColSite, kAnswerRole).toInt() < 0) return;
  // Copied out first, because Refresh may delete the item.
  const std::string origin = item->data(ColSite, kOriginRole).toString().toStdString();
  // Revoke passes nullopt, not false: it withdraws the answer, whether that was allowed or denied,
  // instead of recording a denial.
  consent->SetAnswer(origin, allow ? std::optional<bool>(true) : std::nullopt);
  Refresh();
}
