/*
 * Turns a DER certificate into labelled lines and shows them as a form in a dialog.
 * DescribeCertificate supplies the lines, and ShowCertificate runs the dialog until it is closed.
 */
#include "app/desktop/CertificateViewer.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

TCertificateViewer::TCertificateViewer(const std::string& der, QWidget* parent, const std::string& name)
    : QDialog(parent) {
  // Comes before any widget is made, so bytes that are no certificate throw at once.
  auto lines = DescribeCertificate(der);
  setWindowTitle(name.empty() ? QString("Certificate") : QString::fromStdString(name));
  if (!name.empty()) lines.insert(lines.begin(), {"Name", name});
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  for (const auto& [label, value] : lines) {
    auto* text = new QLabel(QString::fromStdString(value));
    // The label doubles as object name, so a value can be found with findChild.
    text->setObjectName(QString::fromStdString(label));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);  // fingerprints get copied
    text->setWordWrap(true);
    form->addRow(QString::fromStdString(label) + ":", text);
  }
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // Close has the reject role in Qt, hence `rejected`.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(560);
}

void ShowCertificate(const std::string& der, QWidget* parent, const std::string& name) {
  TCertificateViewer viewer(der, parent, name);
  viewer.exec();
}
