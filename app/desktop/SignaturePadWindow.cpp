/*
 * Shows a window in which the signer draws a signature, and returns the drawing, a time-out or a
 * cancellation. Capture fixes one deadline and gives FQuestion a function that builds the window,
 * plus that deadline; the countdown in the window reads the same deadline. The canvas keeps each
 * stroke twice, as pixels in an image and as timed points with pressure, and Drawing packs both.
 * Its first point enables Confirm and Clear, and clearing returns both to their starting state.
 * Confirm hands over the drawing before closing the window; closing without that leaves Capture
 * with no drawing.
 */
#include "app/desktop/SignaturePadWindow.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTabletEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/LangManager.h"
#include "common/Convert.h"
#include "common/IniFile.h"
#include "common/Paths.h"

namespace {
// Size of the widget and of its image alike, so a point's coordinates are also its pixel position.
// Drawing reports the same numbers as Width and Height.
constexpr int kPadWidth = 480, kPadHeight = 200;
constexpr int kGuideY = 150, kGuideMargin = 24;
constexpr int kTickMs = 1000;

// "1:59"
QString MinutesSeconds(std::chrono::milliseconds left) {
  // Rounds up to whole seconds, so the label reaches 0:00 only when the time is over: 1 ms gives
  // 0:01, 59000 ms gives 0:59 and 119001 ms gives 2:00. A deadline already passed gives 0:00, not
  // a negative time.
  const long long s = std::max<long long>(0, (left.count() + 999) / 1000);
  return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// Pen and mouse events both end in Add, which draws into FImage and appends to FPoints. The two
// must change together: the bitmap and the point list of a result describe the same strokes.
class TPadCanvas : public QWidget {
 public:
  std::function<void()> OnFirstPoint;  // an empty pad has nothing to confirm
  QString SignHere;                     // the guide line's caption

  TPadCanvas() {
    setFixedSize(kPadWidth, kPadHeight);
    setAttribute(Qt::WA_StaticContents);
    FImage = QImage(kPadWidth, kPadHeight, QImage::Format_RGB32);
    FImage.fill(Qt::white);
  }
  // Back to an empty pad: the drawing and its points go.
  void Clear() {
    FImage.fill(Qt::white);
    // The empty list makes the next Add restart the clock and call OnFirstPoint again. Stroke
    // numbers start again at 1.
    FPoints.clear();
    FStroke = 0;
    // A button or pen still held down must not carry on the erased stroke; drawing resumes with
    // the next press.
    FDrawing = false;
    update();
  }
  // Returns copies and leaves the canvas as it is. The picture is converted to 24-bit RGB and
  // encoded as a BMP in memory.
  TPadDrawing Drawing() const {
    TPadDrawing d;
    d.Width = kPadWidth;
    d.Height = kPadHeight;
    d.Points = FPoints;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    FImage.convertToFormat(QImage::Format_RGB888).save(&buffer, "BMP");
    d.Bitmap.assign(bytes.begin(), bytes.end());
    return d;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, FImage);
    // The guide is drawn over the picture, never into it: the specimen
    // holds the signer's strokes only.
    const int y = kGuideY;
    p.setPen(QPen(QColor(0xa0, 0xa8, 0xb4), 1.5));
    p.drawLine(kGuideMargin, y, kPadWidth - kGuideMargin, y);
    p.setPen(QColor(0x80, 0x88, 0x94));
    QFont f = p.font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    p.setFont(f);
    p.drawText(QRect(kGuideMargin, y + 4, kPadWidth - 2 * kGuideMargin, 20), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("\u2715  ") + SignHere);
  }
  void tabletEvent(QTabletEvent* e) override {
    const bool down = e->type() == QEvent::TabletPress;
    // A pen move counts only after a press, so a pen hovering over the pad leaves no points.
    if (down || (e->type() == QEvent::TabletMove && FDrawing)) Add(e->position(), e->pressure(), down);
    if (e->type() == QEvent::TabletRelease) FDrawing = false;
    e->accept();  // no synthesised mouse events on top
  }
  // A mouse has no pressure, so it passes 1, which Add draws 1.5 + 2.5 = 4 pixels wide.
  void mousePressEvent(QMouseEvent* e) override { Add(e->position(), 1, true); }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (FDrawing && (e->buttons() & Qt::LeftButton)) Add(e->position(), 1, false);
  }
  void mouseReleaseEvent(QMouseEvent*) override { FDrawing = false; }

 private:
  // Adds one point to both records. The clock starts with the first point, so times count from
  // about 0 ms there, and pauses between strokes are included.
  void Add(QPointF at, double pressure, bool newStroke) {
    if (FPoints.empty()) {
      FClock.start();
      if (OnFirstPoint) OnFirstPoint();
    }
    if (newStroke) {
      ++FStroke;
      FDrawing = true;
    }
    TPadPoint p{FStroke, FClock.elapsed(), at.x(), at.y(), pressure};
    QPainter painter(&FImage);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pressure sets the width: 0 gives 1.5 pixels, 0.5 gives 2.75. A segment takes the width of
    // the point it ends at.
    painter.setPen(QPen(Qt::black, 1.5 + 2.5 * pressure, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A point that goes on with a stroke is joined to the last stored one, so the new point may be
    // stored only after drawing. A press draws a dot, which keeps separate strokes unconnected.
    if (!newStroke && !FPoints.empty())
      painter.drawLine(QPointF(FPoints.back().X, FPoints.back().Y), at);
    else
      painter.drawPoint(at);
    FPoints.push_back(p);
    update();
  }

  QImage FImage;
  std::vector<TPadPoint> FPoints;
  QElapsedTimer FClock;
  // Number of the current stroke, stored in each point; 0 while the pad is empty.
  int FStroke = 0;
  bool FDrawing = false;
};
}  // namespace

TQtSignaturePad::TQtSignaturePad(TProgramLayout layout) : FLayout(std::move(layout)) {}

TQtSignaturePad::~TQtSignaturePad() = default;

std::chrono::milliseconds TQtSignaturePad::TimeOut() const {
  // Without a settings file the default applies at once, even if a user settings file is named.
  if (FLayout.SettingsFile.empty()) return kDefaultTimeOut;
  const TIniFile settings = FLayout.UserSettingsFile.empty()
                                ? TIniFile(FLayout.SettingsFile)
                                : TIniFile::Over(TIniFile(FLayout.UserSettingsFile), TIniFile(FLayout.SettingsFile));
  // A missing or unreadable value becomes 0 and, like a negative one, ends in the default; "90000"
  // gives 90 seconds.
  const int ms = IniIntDef(settings.ReadString("HTTPSERVER", "SignaturePadTimeOut", ""), 0);
  return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultTimeOut;
}

TPadResult TQtSignaturePad::Capture(const TPadRequest& request) {
  const std::chrono::milliseconds timeOut = TimeOut();
  // Taken before the question is asked, so time spent until the window appears counts too. The
  // steady clock keeps changes of the system time from shortening or stretching it.
  const auto deadline = std::chrono::steady_clock::now() + timeOut;
  const std::string langFile = FLayout.LangFile;
  bool late = false;
  std::optional<TPadDrawing> drawing = FQuestion.Ask(
      [request, deadline, langFile](TUiQuestion<TPadDrawing>::TFinish finish) {
        TTranslator lang;
        if (!langFile.empty() && FileExists(langFile)) lang.LoadFromFile(langFile);
        LoadLanguage(lang, TLangManager());
        // Holds a reference to the local translator, so it may be used only while the window is
        // being built. Code that runs later, such as the countdown, takes finished strings.
        auto text = [&lang](const char* item, const char* fallback) {
          const std::string t = lang.Text("SignaturePad", item);
          return QString::fromStdString(t.empty() ? fallback : t);
        };

        auto* window = new QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setObjectName(kWindowName);
        window->setWindowTitle(text("Title", "Signature") + " - Quillora HTTP Local Server");
        // Who asks, for which document: plain text, the page chose both.
        const QString document =
            request.Document.empty()
                ? text("InMemory", "the document it loaded")
                : QString::fromUtf8("\u201C%1\u201D").arg(QString::fromStdString(request.Document));
        QString caller = QString::fromStdString(request.Caller);
        // "a program on this computer" opens the sentence; an origin stays as it is.
        if (!caller.contains("://") && !caller.isEmpty()) caller[0] = caller[0].toUpper();
        const QString asks = text("AsksToSign", "%CALLER% asks you to sign %DOCUMENT%");
        // One pass, so that a name holding "%CALLER%" stays as it was given.
        QString said;
        // With the fallback text, position 0 takes the caller and jumps to 8, the next 18
        // characters are copied singly, and position 26 takes the document and ends at 36.
        // Inserted names are never searched for placeholders.
        for (int i = 0; i < asks.size();) {
          if (asks.mid(i, 8) == "%CALLER%") said += caller, i += 8;
          else if (asks.mid(i, 10) == "%DOCUMENT%") said += document, i += 10;
          else said += asks[i++];
        }
        auto* header = new QLabel(said);
        header->setObjectName(kHeaderName);
        header->setTextFormat(Qt::PlainText);
        header->setWordWrap(true);
        header->setFixedWidth(kPadWidth);
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);

        auto* canvas = new TPadCanvas;
        canvas->setObjectName(kCanvasName);
        canvas->SignHere = text("SignHere", "Sign here");
        auto* clear = new QPushButton(text("Clear", "Clear"));
        auto* confirm = new QPushButton(text("Confirm", "Confirm"));
        auto* cancel = new QPushButton(text("Cancel", "Cancel"));
        clear->setObjectName(kClearName);
        confirm->setObjectName(kConfirmName);
        cancel->setObjectName(kCancelName);
        confirm->setEnabled(false);
        clear->setEnabled(false);
        canvas->OnFirstPoint = [confirm, clear] {
          confirm->setEnabled(true);
          clear->setEnabled(true);
        };
        auto* timeLeft = new QLabel;
        timeLeft->setObjectName(kTimeLeftName);
        const QString closesIn = text("ClosesIn", "Closes in %TIME%");
        auto showTimeLeft = [deadline, timeLeft, closesIn] {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          // Works on a copy, as replace changes the string in place and the placeholder is needed
          // again at the next tick.
          timeLeft->setText(QString(closesIn).replace("%TIME%", MinutesSeconds(left)));
        };
        // Fills the label now; the timer's first tick comes only after a second.
        showTimeLeft();
        auto* tick = new QTimer(window);
        tick->setInterval(kTickMs);
        QObject::connect(tick, &QTimer::timeout, window, showTimeLeft);
        tick->start();

        auto* buttons = new QHBoxLayout;
        buttons->addWidget(clear);
        buttons->addWidget(timeLeft);
        buttons->addStretch();
        buttons->addWidget(cancel);
        buttons->addWidget(confirm);
        // Installing the layout on the window makes the widgets its children, so they are deleted
        // with it and the pointers held by the handlers last as long as the window.
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(header);
        layout->addWidget(canvas);
        layout->addLayout(buttons);
        // Confirm stays off until a new first point calls OnFirstPoint, so an empty pad cannot be
        // confirmed with the button.
        QObject::connect(clear, &QPushButton::clicked, window, [canvas, confirm, clear] {
          canvas->Clear();
          confirm->setEnabled(false);
          clear->setEnabled(false);
        });
        // The drawing is taken while the canvas exists and handed over before close(), since a
        // close without an answer counts as a cancellation.
        QObject::connect(confirm, &QPushButton::clicked, window, [finish, canvas, window] {
          finish(canvas->Drawing());
          window->close();
        });
        // Closed by Cancel, its title bar, Escape or Close: a cancellation.
        QObject::connect(cancel, &QPushButton::clicked, window, [window] { window->close(); });
        return window;
      },
      deadline, &late);
  TPadResult result;
  // A drawing wins over the late flag. With neither, the signer or Close ended the question, and
  // the result keeps the End it was constructed with.
  if (drawing) {
    result.End = TPadResult::Confirmed;
    result.Drawing = std::move(*drawing);
  } else if (late) {
    result.End = TPadResult::TimedOut;
    result.TimeOut = timeOut;
  }
  return result;
}

void TQtSignaturePad::Close() { FQuestion.Close(); }
