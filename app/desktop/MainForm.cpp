/*
 * Shows the server's small control window and tray icon, starts and stops the server through
 * FControl, and is the shell the server calls for work that needs the window. The constructor
 * builds the widgets, then FormCreate loads the language, creates FControl, starts the server and
 * begins to listen for signals; status changes come back through UpdateStatus. Calls from other
 * threads are queued to the user-interface thread, and RunOnUiThread also waits for the result.
 * FShellLock guards FStopping and the state of such calls, and FShellDone wakes the waiting
 * threads, so that a stop can release them.
 */
#include "app/desktop/MainForm.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include "Imports/QLComManager.h"
#include "app/SlideShow.h"
#include "app/desktop/ComponentOptions.h"
#include "app/desktop/ConsentQuestion.h"
#include "app/desktop/Desktop.h"
#include "app/desktop/QuestionGuard.h"
#include "app/desktop/SitesPage.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "common/Paths.h"
#include "common/Text.h"
#include "platform/SingleInstance.h"

// Set at the start of the constructor and cleared by the destructor. A constructor that throws
// runs no destructor, so RunWindowed clears it itself when the start fails.
TmainForm* mainForm = nullptr;

namespace {

constexpr const char* kTitle = "Quillora HTTP Local Server";
constexpr int kBalloonMs = 10000;
constexpr int kStatusHeight = 20;
constexpr int kHideDelayMs = 10;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The tray icon's picture for the server's state: the icon theme's, which
// the package installs (and a theme may replace), else the one drawn here.
constexpr const char* kTrayIconName = "com.orvanto.QuilloraHttp-tray";
constexpr const char* kTrayPausedIconName = "com.orvanto.QuilloraHttp-tray-paused";

QPixmap TrayPicture(bool running) {
  const QIcon themed = QIcon::fromTheme(running ? kTrayIconName : kTrayPausedIconName);
  if (!themed.isNull()) return themed.pixmap(16, 16);
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(running ? QColor(0x1f, 0x5f, 0xb0) : QColor(0x8a, 0x8f, 0x96));
    p.setPen(QPen(running ? QColor(0x10, 0x30, 0x60) : QColor(0x50, 0x54, 0x58), 1));
    // The 1 pixel pen is centred on the outline: from 0.5 to 15.5 it covers 0 to 16, exactly the
    // pixmap, and nothing is clipped.
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    p.setPen(QPen(Qt::white, 2));
    p.drawEllipse(QRectF(4, 4, 7, 7));
    p.drawLine(QPointF(9.5, 9.5), QPointF(12.5, 12.5));
  }
  return pm;
}

// The tray icon: the quill badge, blue while the server runs and grey while
// it is paused, with a red dot while a question waits for the user.
QIcon TrayIcon(bool running, bool badge) {
  // The dot is painted over whichever picture was found, so an icon theme needs no pictures of its
  // own for a waiting question.
  QPixmap pm = TrayPicture(running);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (badge) {
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(QColor(0xd9, 0x1e, 0x18));
    // Ends at 9 + 6.5 = 15.5; with half the pen's width the white rim just reaches the right edge
    // at 16.
    p.drawEllipse(QRectF(9, 0.5, 6.5, 6.5));
  }
  return QIcon(pm);
}

QPixmap Picture() {
  QPixmap pm(200, 131);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 0, 131);
  g.setColorAt(0, QColor(0x1f, 0x5f, 0xb0));
  g.setColorAt(1, QColor(0x0b, 0x2a, 0x55));
  p.fillRect(pm.rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 3));
  p.drawEllipse(QRectF(70, 18, 60, 60));
  p.drawLine(QPointF(118, 66), QPointF(138, 86));
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(16);
  p.setFont(f);
  p.drawText(QRect(0, 92, 200, 20), Qt::AlignCenter, "Quillora");
  f.setBold(false);
  f.setPixelSize(11);
  p.setFont(f);
  p.drawText(QRect(0, 110, 200, 16), Qt::AlignCenter, "HTTP Local Server");
  return pm;
}

}  // namespace

TmainForm::TmainForm(const std::string& appDir, std::unique_ptr<IqlxFactory> factory)
    : TmainForm(PortableLayout(appDir), std::move(factory)) {}

TmainForm::TmainForm(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  mainForm = this;
  // A package unpacked elsewhere than /usr finds its own icons too, after the
  // user's and the system's (which may replace them).
  if (!layout.IconsFolder.empty())
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << Q(layout.IconsFolder));
  // Widgets come first: FormCreate puts captions on them, and the server's status handler writes
  // to them as soon as the server starts.
  BuildWidgets();
  FormCreate(layout, std::move(factory));
}

// The order matters. Threads waiting in RunOnUiThread are released first, since this thread will
// not run their work any more; then the server loses its shell, and then FControl goes, while the
// lock and the condition variable still exist. OnWaiting is static and holds this form's pointer,
// so it is cleared too.
TmainForm::~TmainForm() {
  {
    std::lock_guard<std::mutex> g(FShellLock);
    FStopping = true;
  }
  FShellDone.notify_all();
  if (FControl) FControl->Server().SetShell(nullptr);
  FControl.reset();
  if (FSignalFd >= 0) ::close(FSignalFd);
  TQuestionGuard::OnWaiting = nullptr;
  if (mainForm == this) mainForm = nullptr;
}

// Creates the widgets at fixed places and connects them, but gives them no captions: ApplyLanguage
// does that once the language is loaded. FControl does not exist yet, so the handlers connected
// here may use it only when they run later.
void TmainForm::BuildWidgets() {
  setWindowTitle(kTitle);
  // The client area of 321 x 189 and, below it, the status line.
  setFixedSize(321, 189 + kStatusHeight);
  auto place = [](QWidget* w, int left, int top, int width, int height) {
    w->setGeometry(left, top, width, height);
  };
  Image1 = new QLabel(this);
  Image1->setPixmap(Picture());
  Image1->setScaledContents(true);
  place(Image1, 8, 6, 200, 131);
  buttonStart = new QPushButton(this);
  place(buttonStart, 235, 8, 75, 25);
  buttonSites = new QPushButton(this);
  buttonSites->setObjectName("buttonSites");
  place(buttonSites, 235, 44, 75, 25);
  buttonOptions = new QPushButton(this);
  place(buttonOptions, 235, 81, 75, 25);
  buttonHide = new QPushButton(this);
  place(buttonHide, 235, 112, 75, 25);
  buttonClose = new QPushButton(this);
  place(buttonClose, 235, 156, 75, 25);
  checkboxRunOnStartUp = new QCheckBox(this);
  place(checkboxRunOnStartUp, 8, 146, 200, 17);
  checkboxProtocol = new QCheckBox(this);
  place(checkboxProtocol, 8, 166, 97, 17);
  labelShowCertificates = new QLabel(this);
  labelShowCertificates->setStyleSheet("QLabel { color: blue; text-decoration: underline; }"
                                       "QLabel:disabled { color: gray; }");
  labelShowCertificates->setCursor(Qt::PointingHandCursor);
  place(labelShowCertificates, 117, 167, 84, 13);
  labelStatus = new QLabel(this);
  labelStatus->setObjectName("labelStatus");
  labelStatus->setTextFormat(Qt::PlainText);
  labelStatus->setFrameShape(QFrame::StyledPanel);
  labelStatus->setFrameShadow(QFrame::Sunken);
  labelStatus->setContentsMargins(4, 0, 4, 0);
  place(labelStatus, 0, 189, 321, kStatusHeight);

  // The tray menu: Show and Close for everyone, Start/Pause only with "ADMIN".
  PopupMenu1 = new QMenu(this);
  Show1 = PopupMenu1->addAction(QString());
  Start1 = PopupMenu1->addAction(QString());
  Sites1 = PopupMenu1->addAction(QString());
  PopupMenu1->addSeparator();
  Close1 = PopupMenu1->addAction(QString());
  TrayIcon1 = new QSystemTrayIcon(TrayIcon(false, false), this);
  // FormCreate shows the window and starts this timer last; 10 ms later, with the message loop
  // running, Timer1Timer decides whether the window can be hidden in the tray.
  Timer1 = new QTimer(this);
  Timer1->setSingleShot(true);
  Timer1->setInterval(kHideDelayMs);

  // Shared by the button and the tray menu. A start or stop that throws is caught here, because an
  // exception must not leave a slot into Qt's event loop.
  auto toggle = [this] {
    try {
      SetStart(!Start());
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
  };
  connect(buttonStart, &QPushButton::clicked, this, toggle);
  connect(Start1, &QAction::triggered, this, toggle);
  connect(buttonHide, &QPushButton::clicked, this, [this] { hide(); });
  connect(buttonClose, &QPushButton::clicked, this, [this] { CloseProgram(); });
  connect(Close1, &QAction::triggered, this, [this] { CloseProgram(); });
  connect(Show1, &QAction::triggered, this, [this] { TrayIconDblClick(); });
  connect(buttonOptions, &QPushButton::clicked, this, [this] { buttonOptionsClick(); });
  connect(buttonSites, &QPushButton::clicked, this, [this] { ShowSites(); });
  connect(Sites1, &QAction::triggered, this, [this] { ShowSites(); });
  connect(checkboxRunOnStartUp, &QCheckBox::toggled, this, [this] { checkboxRunOnStartUpClick(); });
  connect(checkboxProtocol, &QCheckBox::toggled, this, [this] {
    checkboxProtocolClick();
    labelShowCertificates->setEnabled(checkboxProtocol->isChecked());
  });
  TQuestionGuard::OnWaiting = [this](TQuestionGuard* opened) { QuestionsChanged(opened); };
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  connect(qApp, &QGuiApplication::screenAdded, this, [this] { ScreensChanged(); });
  connect(qApp, &QGuiApplication::screenRemoved, this, [this] { ScreensChanged(); });
}

TTrustStoreConfig TmainForm::InitialTrustStores;

// Brings the program up in a fixed order: language, tray icon, server control, server, check
// boxes, signals, window. An exception passes through to the constructor's caller, which reports
// the failed start.
void TmainForm::FormCreate(const TProgramLayout& layout, std::unique_ptr<IqlxFactory> factory) {
  FLayout = layout;
  // Up for the whole start; UpdateStatus reads it. The guard's destructor takes it down again on
  // an exception as well.
  FLoading = true;
  struct TLoadingEnd {
    bool& Flag;
    ~TLoadingEnd() { Flag = false; }
  } loadingEnd{FLoading};

  if (!layout.LangFile.empty() && FileExists(layout.LangFile)) FLang.LoadFromFile(layout.LangFile);
  LoadLanguage(FLang, TLangManager());
  ApplyLanguage();

  // Without the menu a hidden window could never come back; the server's
  // control and the double-click stay the administrator's.
  TrayIcon1->setContextMenu(PopupMenu1);
  Start1->setVisible(CmdAdmin);
  if (CmdAdmin) {
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::DoubleClick) TrayIconDblClick();
    });
  }
  TrayIcon1->setToolTip(Q(FLang.Text("Strings", "IDS_4")));
  TrayIcon1->show();

  FControl = std::make_unique<TServerControl>(layout, std::move(factory), *this);
  FControl->OnStatusChange = [this] { UpdateStatus(); };
  FControl->OnTerminate = [this] { Terminate(1); };
  // Before the server starts, so that its first request already finds the shell.
  FControl->Server().SetShell(this);

  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
  int width = 0, height = 0;
  // Called for what it stores: FMonitorWidth and FMonitorHeight have values before a connection
  // thread can ask MonitorSize for them.
  QuerySize(width, height);
  FControl->StartWithPortSearch();
  // Kept for Timer1Timer, which ends the program on it after the window has been shown.
  FSocketError = FControl->SocketError();
  if (Start()) PrintListening(FControl->Server());
  UpdateStatus();

  checkboxRunOnStartUp->setChecked(RunValueRegistered());
  checkboxProtocol->setChecked(FControl->Server().SSLEnabled());
  // setChecked emits toggled only when the value changes, so the label is set here directly and
  // not left to the handler.
  labelShowCertificates->setEnabled(checkboxProtocol->isChecked());
  WireTrustControls();
  RefreshDisplayManager();

  // Up to here a message box reads the signals itself (see ShowMessage); from here on the form
  // does.
  WatchSignals();
  show();
  Timer1->start();
}

void TmainForm::ApplyLanguage() {
  auto text = [this](const char* item) { return Q(FLang.Text("mainForm", item)); };
  setWindowTitle(text("mainForm").isEmpty() ? QString(kTitle) : text("mainForm"));
  buttonOptions->setText(text("buttonOptions"));
  buttonSites->setText(text("buttonSites"));
  Sites1->setText(text("Sites1"));
  buttonHide->setText(text("buttonHide"));
  buttonClose->setText(text("buttonClose"));
  checkboxRunOnStartUp->setText(text("checkboxRunOnStartUp"));
  checkboxProtocol->setText(text("checkboxProtocol"));
  labelShowCertificates->setText(text("labelShowCertificates"));
  Close1->setText(text("Close1"));
  Show1->setText(text("Show1"));
  // FormCreate calls this before FControl exists, hence the test: without a control the button
  // reads as for a paused server.
  buttonStart->setText(Q(FLang.Text("Strings", FControl && Start() ? "IDS_1" : "IDS_2")));
  Start1->setText(buttonStart->text());

  // The desktop's font at the largest size, up to its own, at which every
  // caption fits its place; a check box's text shares it with the indicator.
  QFont font = QApplication::font();
  const int indicator = 20;
  // A font set in pixels has a point size of -1; 9 points stand in for it.
  const qreal own = font.pointSizeF() > 0 ? font.pointSizeF() : 9;
  // Goes down in half points until everything fits, for example 9, 8.5, 8. A button 75 wide holds
  // a caption of up to 65 pixels, and the check box 97 wide one of up to 77. When nothing fits,
  // the last size tried stays, 5 or just above; a desktop font already below 5 points is left as
  // it is.
  for (qreal size = own; size >= 5; size -= 0.5) {
    font.setPointSizeF(size);
    const QFontMetrics m(font);
    bool fits = true;
    for (QPushButton* b : {buttonStart, buttonSites, buttonOptions, buttonHide, buttonClose})
      fits = fits && m.horizontalAdvance(b->text()) + 10 <= b->width() && m.height() + 6 <= b->height();
    for (QCheckBox* c : {checkboxRunOnStartUp, checkboxProtocol})
      fits = fits && m.horizontalAdvance(c->text()) + indicator <= c->width() && m.height() <= c->height();
    fits = fits && m.horizontalAdvance(labelShowCertificates->text()) <= labelShowCertificates->width() &&
           m.height() <= labelShowCertificates->height() + 2;
    if (fits) break;
  }
  setFont(font);
  // A widget with a style sheet keeps the font it was polished with.
  for (QWidget* w : findChildren<QWidget*>()) w->setFont(font);
}

// Needs FControl; code that may run before it is created tests the pointer first.
bool TmainForm::Start() const { return FControl->Start(); }

// Starts or stops the server; asking for the state it already has does nothing. Before a stop
// FStopping goes up and the waiting threads are woken: the stop runs on this thread, so a
// connection thread that waits for this thread's work would never get it, and each would wait for
// the other.
void TmainForm::SetStart(bool value) {
  if (value == Start()) return;
  if (!value) {
    // Connection threads waiting for this thread must not hold up the stop.
    {
      std::lock_guard<std::mutex> g(FShellLock);
      FStopping = true;
    }
    FShellDone.notify_all();
  }
  // Lowers FStopping on the way out, also when the control throws. Left up, it would make
  // RunOnUiThread refuse the calls of other threads and AskConsent deny each page from then on.
  struct TStopEnd {
    TmainForm& Form;
    ~TStopEnd() {
      std::lock_guard<std::mutex> g(Form.FShellLock);
      Form.FStopping = false;
    }
  } stopEnd{*this};
  FControl->SetStart(value);
}

void TmainForm::UpdateStatus() {
  const bool active = Start();
  UpdateTrayIcon();
  buttonStart->setText(Q(FLang.Text("Strings", active ? "IDS_1" : "IDS_2")));
  Start1->setText(buttonStart->text());
  // Stopped too, the hint tells which instance it is: its ports and session.
  std::string stopped = FLang.Text("Strings", "IDS_4");
  if (!active) stopped += " " + Trim(TrayPortsText(FControl->Server(), CmdSessionId));
  TrayIcon1->setToolTip(Q(FControl->Hint(FLang.Text("Strings", "IDS_3"), stopped)));
  labelStatus->setText(Q(StatusLine()));
  // The protocol can be switched only while the server is paused.
  checkboxProtocol->setEnabled(!active);
  labelShowCertificates->setEnabled(checkboxProtocol->isChecked());
  // Depends on the running state too: a start puts the constraint in place if the setting asks for
  // it, a stop lifts it.
  ApplyMonitorConstraints();
  // The start-up sequence changes the status more than once; it starts the
  // slide show once, at its end.
  if (!FLoading) RefreshDisplayManager();
}

std::string TmainForm::StatusLine() const {
  const TQlHTTPServer& server = FControl->Server();
  // A configured port is shown as it is, for example 8080. With 0 configured and 40123 bound the
  // line shows 40123; with nothing bound it shows 0.
  const std::vector<int> bound = server.BoundPorts();
  // A port of 0 in the settings (tests) is the one bound.
  auto port = [&](int configured) { return std::to_string(configured > 0 || bound.empty() ? configured : bound.front()); };
  std::string line = FLang.Text("Status", Start() ? "Running" : "Paused");
  if (server.HTTPTunnelingMode())
    line += " \u00B7 HTTP " + port(server.DefaultPortHTTP()) + " \u00B7 HTTPS " + port(server.DefaultPortHTTPS());
  else
    line += std::string(server.SSLEnabled() ? " \u00B7 HTTPS " : " \u00B7 HTTP ") + port(server.DefaultPort());
  if (!CmdSessionId.empty()) line += " \u00B7 " + FLang.Text("Status", "Session") + " " + CmdSessionId;
  return line;
}

bool TmainForm::TrayBadge() const { return !TQuestionGuard::WaitingQuestions().empty(); }

// A question may change the icon before FControl exists; it then gets the paused picture.
void TmainForm::UpdateTrayIcon() { TrayIcon1->setIcon(TrayIcon(FControl && Start(), TrayBadge())); }

// The icon follows each change in the waiting questions. The balloon, shown for 10 seconds, is for
// a newly opened one; a null `opened` leaves it at the icon.
void TmainForm::QuestionsChanged(TQuestionGuard* opened) {
  UpdateTrayIcon();
  if (!opened || !QSystemTrayIcon::supportsMessages()) return;
  std::string text = opened->Summary;
  if (text.empty()) text = FLang.Text("Consent", "Waiting");
  TrayIcon1->showMessage(Q(kTitle), Q(text), TrayIcon(Start(), true), kBalloonMs);
}

// Changing a window flag makes Qt hide the window, so show must come after it, and the flag is set
// only when it is missing to spare a visible window the flicker. Nothing here takes the flag off
// again: once brought to the front, the window stays on top.
void TmainForm::BringFormToFront(bool focus) {
  if (!(windowFlags() & Qt::WindowStaysOnTopHint)) setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  raise();
  activateWindow();
  if (focus) setFocus(Qt::ActiveWindowFocusReason);
}

void TmainForm::ShowFromOtherStart() {
  // show alone would leave a minimised window minimised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  BringFormToFront(true);
}

// For the user-interface thread, as it asks Qt for the screen. The copies in FMonitorWidth and
// FMonitorHeight are what other threads fall back on; without a screen they are 0.
void TmainForm::QuerySize(int& width, int& height) {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  width = s ? s->geometry().width() : 0;
  height = s ? s->geometry().height() : 0;
  FMonitorWidth = width;
  FMonitorHeight = height;
}

int TmainForm::MonitorWidth() {
  int w = 0, h = 0;
  MonitorSize(w, h);
  return w;
}

int TmainForm::MonitorHeight() {
  int w = 0, h = 0;
  MonitorSize(w, h);
  return h;
}

// Runs `work` on the window's thread and returns true once it has finished. On that thread it runs
// at once, since queueing and waiting would block forever. From another thread it is queued, and
// the caller waits until it is done or the server stops. False does not prove that `work` did not
// run: it may have begun just before the caller gave up. So `work` must not refer to the caller's
// local variables.
bool TmainForm::RunOnUiThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    work();
    return true;
  }
  struct TCall {
    bool Done = false;
    bool Abandoned = false;
  };
  // Shared by the caller and the queued call, because the caller may return before the queue
  // reaches the call.
  auto call = std::make_shared<TCall>();
  {
    std::lock_guard<std::mutex> g(FShellLock);
    if (FStopping) return false;
  }
  QMetaObject::invokeMethod(this, [this, call, work] {
    {
      std::lock_guard<std::mutex> g(FShellLock);
      if (call->Abandoned) return;
    }
    // Runs without FShellLock: the mutex is not recursive, and SetStart, for one, takes it on this
    // same thread.
    work();
    {
      std::lock_guard<std::mutex> g(FShellLock);
      call->Done = true;
    }
    FShellDone.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(FShellLock);
  // The condition is tested under the lock before the first wait, so work finished earlier is not
  // missed. FShellDone serves all waiting threads, so each checks its own Done.
  FShellDone.wait(lock, [&] { return call->Done || FStopping; });
  // Still under the lock: a call the queue has not reached yet sees the mark and skips its work.
  if (!call->Done) call->Abandoned = true;
  return call->Done;
}

// Starts from the last known size, which is also the answer when the call is refused: with 1920 x
// 1080 stored and the server stopping, the caller gets 1920 x 1080. The pair is shared, so work
// that runs late still has somewhere to write.
void TmainForm::MonitorSize(int& width, int& height) {
  auto size = std::make_shared<std::pair<int, int>>(FMonitorWidth.load(), FMonitorHeight.load());
  RunOnUiThread([this, size] { QuerySize(size->first, size->second); });
  width = size->first;
  height = size->second;
}

// Does not wait for the user. `answer` is called later on the user-interface thread, or at once on
// the calling thread with DenyOnce when the server is stopping.
void TmainForm::AskConsent(const TConsentRequest& request, std::function<void(TConsentChoice)> answer) {
  {
    std::lock_guard<std::mutex> g(FShellLock);
    if (FStopping) return answer(TConsentChoice::DenyOnce);
  }
  QMetaObject::invokeMethod(this, [this, request, answer] {
    // Nothing here deletes the question: it does so itself when it closes. It is not modal, so
    // questions for several origins can be open side by side.
    auto* question = new TConsentQuestion(FLang, request, this);
    question->OnAnswer = answer;
    question->setWindowModality(Qt::NonModal);
    question->show();
    question->raise();
    question->activateWindow();
  }, Qt::QueuedConnection);
}

void TmainForm::WithdrawConsent(const std::string& origin) {
  // Goes through the same queue as AskConsent, so a question asked earlier from the same thread is
  // already open when this looks for it. The origin must match exactly; every open question for it
  // is closed.
  QMetaObject::invokeMethod(this, [origin] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* question = dynamic_cast<TConsentQuestion*>(w); question && question->Request().Origin == origin)
        question->Withdraw();
  }, Qt::QueuedConnection);
}

void TmainForm::RefreshDisplayManager() {
  RunOnUiThread([this] {
    try {
      RefreshSlideShow(Start(), [this](const std::string& key) { return FControl->Server().GetConfig(key); },
                       *FControl->ComManager().QlxDisplayManager());
    } catch (const std::exception&) {
      // A component without a signer display refuses the show; the window carries on.
    }
  });
}

// Removes the constraint unless the server runs and the setting is exactly "1", so it can be
// called after any change without knowing the state before.
void TmainForm::ApplyMonitorConstraints() {
  const std::shared_ptr<IqlxCursorManager> cursor = FControl->ComManager().QlxCursorManager();
  if (Start() && FControl->Server().GetConfig("PrimaryMonitorConstraints") == "1")
    cursor->PrimaryMonitorConstraints();
  else
    cursor->PrimaryMonitorConstraintsRemove();
}

// With one screen left there is nothing to keep the pointer from, so the constraint goes whatever
// the setting says; when a second screen comes back, the setting decides again. ScreenCount, when
// set, replaces Qt's own count.
void TmainForm::ScreensChanged() {
  const int screens = ScreenCount ? ScreenCount() : int(QGuiApplication::screens().size());
  if (screens < 2)
    FControl->ComManager().QlxCursorManager()->PrimaryMonitorConstraintsRemove();
  else
    ApplyMonitorConstraints();
}

// Once FSignalFd is open, the form's notifier goes on reading signals while the box is up. Before
// that ExecHearingSignals reads them, and its true means that SIGINT or SIGTERM closed the box, so
// the program ends as well.
void TmainForm::ShowMessage(const std::string& text) {
  // In front also while the window is hidden (at start-up it always is).
  QMessageBox box(QMessageBox::Information, Q(kTitle), Q(text), QMessageBox::Ok, isVisible() ? this : nullptr);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // During the start the form does not read its signals yet: the box does.
  if (FSignalFd >= 0) box.exec();
  else if (ExecHearingSignals(box)) Terminate(FExitCode);
}

void TmainForm::ShowWarning(const std::string& text) {
  QMessageBox box(QMessageBox::Warning, Q(FLang.Text("MsgDlg", "Warning")), Q(text), QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  box.button(QMessageBox::Ok)->setText(Q(FLang.Text("MsgDlg", "OK")));
  box.exec();
}

// A hidden form is not made the parent: buttonOptionsClick, for one, reports its errors while the
// form is hidden.
void TmainForm::ShowError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, Q(FLang.Text("MsgDlg", "Error")), Q(text), QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  box.button(QMessageBox::Ok)->setText(Q(FLang.Text("MsgDlg", "OK")));
  box.exec();
}

// The form hides while a settings dialog is open and comes back in each case, since an exception
// is caught before show. After an accepted dialog the monitor constraint is applied anew, as its
// setting may have changed.
void TmainForm::buttonOptionsClick() {
  hide();
  try {
    if (FControl->ComManager().Factory().OwnSettingsDialog()) {
      if (FControl->ComManager().QlxSetting()->ShowUI(0)) ApplyMonitorConstraints();
    } else {
      TComponentOptionsDialog dialog(ComponentOptionFields(FControl->Server(), FLayout, FLang), FLang);
      if (dialog.exec() == QDialog::Accepted) ApplyMonitorConstraints();
    }
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
  show();
  BringFormToFront(true);
}

TSitesPage* TmainForm::ShowSites() {
  // Created at the first call and reused after that; the form owns it. The page gets a function
  // instead of a pointer, so it asks for the consent object when it needs it and gets null without
  // a control.
  if (!FSites) FSites = new TSitesPage([this] { return FControl ? FControl->Server().Consent() : nullptr; }, FLang, this);
  // With a parent but without this flag the page would be drawn inside the form.
  FSites->setWindowFlag(Qt::Window, true);
  FSites->show();
  FSites->raise();
  FSites->activateWindow();
  return FSites;
}

void TmainForm::TrayIconDblClick() {
  show();
  BringFormToFront(true);
}

void TmainForm::Timer1Timer() {
  Timer1->stop();
  // The note has been added already; a second run would put another label over it.
  if (FTrayMissing) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Hidden, the window could not be found again: it stays, and a line on
    // its picture and the disabled Hide button tell why.
    FTrayMissing = true;
    const QString note = Q(FLang.Text("Strings", "NoTray"));
    auto* label = new QLabel(note, Image1);
    label->setObjectName("labelNoTray");
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("QLabel { color: white; background: rgba(0, 0, 0, 110); font-size: 10px; }");
    label->setGeometry(0, 0, Image1->width(), 16);  // above the picture's badge
    label->show();
    buttonHide->setEnabled(false);
    buttonHide->setToolTip(note);
    std::fprintf(stderr, "QuilloraHttp: %s\n", note.toLocal8Bit().constData());
  } else {
    hide();
  }
  // A socket error ends the program with code 1, but not for an instance with a session id, which
  // stays.
  if (FSocketError && CmdSessionId.empty()) Terminate(1);
}

// The code is kept as well as sent: CloseProgram passes FExitCode on, so closing the window after
// Terminate(1) still ends with 1.
void TmainForm::Terminate(int exitCode) {
  FExitCode = exitCode;
  // Also before the message loop runs: the request waits for it.
  QMetaObject::invokeMethod(qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

// A stop that fails is reported, but the program ends all the same.
void TmainForm::CloseProgram() {
  try {
    SetStart(false);
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
  Terminate(FExitCode);
}

void TmainForm::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window by itself; the way out is CloseProgram, which
  // stops the server first.
  event->ignore();
  CloseProgram();
}

// signalfd delivers just the signals that are blocked, and this method does not block them: that
// must have happened before, or they act in their default way. When no descriptor can be had,
// FSignalFd stays negative and ShowMessage goes on reading signals through its box.
void TmainForm::WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kBringToFrontSignal);
  FSignalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (FSignalFd < 0) return;
  FSignals = new QSocketNotifier(FSignalFd, QSocketNotifier::Read, this);
  connect(FSignals, &QSocketNotifier::activated, this, [this] {
    signalfd_siginfo info{};
    // One activation can stand for several signals, so it reads until nothing is left; the
    // descriptor does not block, so the last read returns at once instead of freezing the window.
    while (::read(FSignalFd, &info, sizeof info) == ssize_t(sizeof info)) {
      if (int(info.ssi_signo) == kBringToFrontSignal) ShowFromOtherStart();
      else CloseProgram();
    }
  });
}
