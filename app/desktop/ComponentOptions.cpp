/*
 * Describes the component's settings as a list of fields and edits them in a dialog built from
 * that list. ComponentOptionFields gives each field the functions that read and write its value as
 * text; the dialog makes one editor for each field and knows nothing of where the values are kept.
 * FFields, FEditors and FShown run in parallel, so one index means the same field in all three. On
 * OK, accept writes only the fields whose text differs from FShown.
 */
#include "app/desktop/ComponentOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <stdexcept>

#include "Imports/QLComManager.h"
#include "app/LangManager.h"
#include "app/ProgramLayout.h"
#include "app/desktop/SignaturePadWindow.h"
#include "bridge/QlHTTPServer.h"
#include "common/Convert.h"
#include "component/Files.h"
#include "component/Profile.h"

namespace {
constexpr const char* kSection = "Options";
constexpr int kHelpWidth = 340;

std::string Text(const TTranslator& lang, const std::string& item) { return lang.Text(kSection, item); }

// A field kept under `key` in section HTTPSERVER of the settings.
TOptionField SettingField(TQlHTTPServer& server, const TTranslator& lang, const std::string& key,
                          TOptionField::TKind kind) {
  TOptionField f;
  f.Name = key;
  f.Caption = Text(lang, key);
  f.Help = Text(lang, key + "Help");
  f.Kind = kind;
  // The key is copied into the closures, which outlive this call. The server is held by reference
  // and must outlive the fields.
  f.Read = [&server, key] { return server.GetConfig(key); };
  f.Write = [&server, key](const std::string& value) { server.SetConfig(key, value); };
  return f;
}
}  // namespace

std::vector<TOptionField> ComponentOptionFields(TQlHTTPServer& server, const TProgramLayout& layout,
                                                const TTranslator& lang) {
  std::vector<TOptionField> fields;

  TOptionField version;
  version.Name = "Version";
  version.Caption = Text(lang, "Version");
  version.Kind = TOptionField::Info;
  version.Read = [&server]() -> std::string {
    // Read runs while the dialog is being built, so an error is shown as the field's text instead
    // of keeping the dialog from opening.
    try {
      return server.ComManager() ? server.ComManager()->QlxCore()->Version() : std::string();
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  fields.push_back(version);

  TOptionField data;
  data.Name = "DataFolder";
  data.Caption = Text(lang, "DataFolder");
  data.Help = Text(lang, "DataFolderHelp");
  data.Kind = TOptionField::Info;
  // The path is copied, so the layout need not outlive the field. A profile that cannot be loaded
  // shows the default folder.
  data.Read = [profile = layout.ProfileFile]() -> std::string {
    try {
      return LoadComponentProfile(profile, DefaultComponentDataFolder()).DataFolder;
    } catch (const std::exception&) {
      return DefaultComponentDataFolder();
    }
  };
  fields.push_back(data);

  // Seconds here, milliseconds in the settings, like every time-out there.
  TOptionField pad = SettingField(server, lang, "SignaturePadTimeOut", TOptionField::Number);
  pad.Min = 10;
  pad.Max = 3600;
  pad.Suffix = " s";
  pad.Read = [&server] {
    // A missing, unreadable or non-positive setting shows the pad's default time. Part seconds are
    // cut off: 90000 gives "90", 12500 gives "12".
    const int ms = IniIntDef(server.GetConfig("SignaturePadTimeOut"), 0);
    const auto timeOut = ms > 0 ? std::chrono::milliseconds(ms) : TQtSignaturePad::kDefaultTimeOut;
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeOut).count());
  };
  pad.Write = [&server](const std::string& seconds) {
    server.SetConfig("SignaturePadTimeOut", std::to_string(std::stoll(seconds) * 1000));
  };
  fields.push_back(pad);

  fields.push_back(SettingField(server, lang, "Pkcs11Modules", TOptionField::Text));
  TOptionField registered = SettingField(server, lang, "Pkcs11Registered", TOptionField::Flag);
  // Anything but "0" counts as on, so a setting that was never written shows a ticked box.
  registered.Read = [&server] { return server.GetConfig("Pkcs11Registered") == "0" ? "0" : "1"; };
  fields.push_back(registered);
  return fields;
}

TComponentOptionsDialog::TComponentOptionsDialog(std::vector<TOptionField> fields, const TTranslator& lang,
                                                 QWidget* parent)
    : QDialog(parent), FFields(std::move(fields)) {
  setObjectName(kObjectName);
  setWindowTitle(QString::fromStdString(Text(lang, "Title")) + " - Quillora HTTP Local Server");
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  for (const TOptionField& f : FFields) {
    const QString value = QString::fromStdString(f.Read ? f.Read() : std::string());
    QWidget* editor = nullptr;
    switch (f.Kind) {
      case TOptionField::Info: {
        auto* label = new QLabel(value);
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        editor = label;
        break;
      }
      case TOptionField::Text:
        editor = new QLineEdit(value);
        break;
      case TOptionField::Number: {
        auto* box = new QSpinBox;
        box->setRange(f.Min, f.Max);
        box->setSuffix(QString::fromStdString(f.Suffix));
        // QSpinBox pulls a value outside the range to the nearest limit: with 10 to 3600, a stored
        // 5 is shown as 10.
        box->setValue(value.toInt());
        editor = box;
        break;
      }
      case TOptionField::Flag: {
        auto* box = new QCheckBox;
        box->setChecked(value == "1");
        editor = box;
        break;
      }
      case TOptionField::Choice: {
        auto* box = new QComboBox;
        // The caption is what the user sees; the value to be stored travels as the item's data,
        // which Value reads back.
        for (const auto& [v, caption] : f.Choices) box->addItem(QString::fromStdString(caption), QString::fromStdString(v));
        // findData gives -1 for a stored value that is not among the choices; the first choice is
        // then shown.
        box->setCurrentIndex(std::max(0, box->findData(value)));
        editor = box;
        break;
      }
    }
    editor->setObjectName(QString::fromStdString(f.Name));
    // Must happen for every field and before the `continue` below, or the indexes of FEditors and
    // FFields drift apart.
    FEditors.push_back(editor);
    form->addRow(QString::fromStdString(f.Caption), editor);
    if (f.Help.empty()) continue;
    auto* help = new QLabel(QString::fromStdString(f.Help));
    help->setTextFormat(Qt::PlainText);
    help->setWordWrap(true);
    help->setMinimumWidth(kHelpWidth);
    QFont small = help->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    help->setFont(small);
    form->addRow(QString(), help);
  }
  // Taken from the editors and not from Read, so that what an editor does to a value is not
  // mistaken for a change by the user. A time-out stored as 5000 ms shows as 10; pressing OK
  // untouched compares "10" with "10" and leaves the 5000 in the settings.
  for (std::size_t i = 0; i < FFields.size(); ++i) FShown.push_back(Value(i));

  FError = new QLabel;
  FError->setObjectName("optionsError");
  FError->setTextFormat(Qt::PlainText);
  FError->setWordWrap(true);
  FError->setStyleSheet("color: #b00020;");
  FError->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QString::fromStdString(lang.Text("MsgDlg", "OK")));
  buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromStdString(lang.Text("MsgDlg", "Cancel")));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The editors and labels were made without a parent; adding the form to the dialog's layout
  // makes the dialog own and delete them.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(FError);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  setMinimumWidth(560);
}

// The casts are unchecked and rely on the constructor having made the matching widget for each
// Kind; a new kind needs a case in both switches. Text is trimmed, so added blanks around it are
// no change.
std::string TComponentOptionsDialog::Value(std::size_t i) const {
  QWidget* e = FEditors[i];
  switch (FFields[i].Kind) {
    case TOptionField::Info: return static_cast<QLabel*>(e)->text().toStdString();
    case TOptionField::Text: return static_cast<QLineEdit*>(e)->text().trimmed().toStdString();
    case TOptionField::Number: return std::to_string(static_cast<QSpinBox*>(e)->value());
    case TOptionField::Flag: return static_cast<QCheckBox*>(e)->isChecked() ? "1" : "0";
    case TOptionField::Choice: return static_cast<QComboBox*>(e)->currentData().toString().toStdString();
  }
  return {};
}

// Returns the first field of that name, or null when there is none.
QWidget* TComponentOptionsDialog::Editor(const std::string& name) const {
  for (std::size_t i = 0; i < FFields.size(); ++i)
    if (FFields[i].Name == name) return FEditors[i];
  return nullptr;
}

// isHidden tells whether the label was hidden on purpose, so the text can be read even while the
// dialog itself is not on screen.
std::string TComponentOptionsDialog::ErrorText() const { return FError->isHidden() ? "" : FError->text().toStdString(); }

// Writes in field order and stops at the first failure: the message appears, the editor gets the
// focus and the dialog stays open. Fields written before that stay written, as nothing is rolled
// back, so Cancel afterwards does not undo them.
void TComponentOptionsDialog::accept() {
  for (std::size_t i = 0; i < FFields.size(); ++i) {
    const TOptionField& f = FFields[i];
    const std::string value = Value(i);
    if (f.Kind == TOptionField::Info || !f.Write || value == FShown[i]) continue;
    try {
      f.Write(value);
      // Remembers the stored value, so a second OK after a failure does not write this field
      // again.
      FShown[i] = value;
    } catch (const std::exception& e) {
      FError->setText(QString::fromStdString(f.Caption + ": " + e.what()));
      FError->show();
      if (FEditors[i]) FEditors[i]->setFocus();
      return;
    }
  }
  QDialog::accept();
}
