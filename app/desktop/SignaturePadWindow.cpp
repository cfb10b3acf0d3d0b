#include "app/desktop/SignaturePadWindow.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTabletEvent>
#include <QVBoxLayout>
#include <functional>

namespace {
constexpr int kPadWidth = 480, kPadHeight = 200;

class TPadCanvas : public QWidget {
 public:
  std::function<void()> OnFirstPoint;  // an empty pad has nothing to confirm

  TPadCanvas() {
    setFixedSize(kPadWidth, kPadHeight);
    setAttribute(Qt::WA_StaticContents);
    FImage = QImage(kPadWidth, kPadHeight, QImage::Format_RGB32);
    FImage.fill(Qt::white);
  }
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
  }
  void tabletEvent(QTabletEvent* e) override {
    const bool down = e->type() == QEvent::TabletPress;
    if (down || (e->type() == QEvent::TabletMove && FDrawing)) Add(e->position(), e->pressure(), down);
    if (e->type() == QEvent::TabletRelease) FDrawing = false;
    e->accept();  // no synthesised mouse events on top
  }
  void mousePressEvent(QMouseEvent* e) override { Add(e->position(), 1, true); }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (FDrawing && (e->buttons() & Qt::LeftButton)) Add(e->position(), 1, false);
  }
  void mouseReleaseEvent(QMouseEvent*) override { FDrawing = false; }

 private:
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
    painter.setPen(QPen(Qt::black, 1.5 + 2.5 * pressure, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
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
  int FStroke = 0;
  bool FDrawing = false;
};
}  // namespace

TQtSignaturePad::TQtSignaturePad() = default;

TQtSignaturePad::~TQtSignaturePad() = default;

std::optional<TPadDrawing> TQtSignaturePad::Capture(const std::string& title) {
  return FQuestion.Ask([title](TUiQuestion<TPadDrawing>::TFinish finish) {
    auto* window = new QDialog;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(kWindowName);
    window->setWindowTitle(QString::fromStdString(title));
    auto* canvas = new TPadCanvas;
    canvas->setObjectName(kCanvasName);
    auto* confirm = new QPushButton(QApplication::translate("SignaturePad", "Confirm"));
    auto* cancel = new QPushButton(QApplication::translate("SignaturePad", "Cancel"));
    confirm->setObjectName(kConfirmName);
    cancel->setObjectName(kCancelName);
    confirm->setEnabled(false);
    canvas->OnFirstPoint = [confirm] { confirm->setEnabled(true); };
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(canvas);
    layout->addLayout(buttons);
    QObject::connect(confirm, &QPushButton::clicked, window, [finish, canvas, window] {
      finish(canvas->Drawing());
      window->close();
    });
    // Closed by Cancel, its title bar, Escape or Close: a cancellation.
    QObject::connect(cancel, &QPushButton::clicked, window, [window] { window->close(); });
    return window;
  });
}

void TQtSignaturePad::Close() { FQuestion.Close(); }
