#pragma once
// The Options dialog of the built-in signing component: its own settings,
// one row each, as a list of fields. A setting joins the dialog by one more
// field in ComponentOptionFields (ComponentOptions.cpp): a caption, a line of
// help, the kind of editor, and how its value is read and written; the
// dialog builds the row, and on OK writes every field whose value changed,
// in order. A write that throws keeps the dialog open with its message, so
// the user can mend the value; what was written before stays written.
//
// A component that brings a settings dialog of its own (IqlxFactory::
// OwnSettingsDialog) shows that one instead.
//
// Threads: the user-interface thread only.
#include <QDialog>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QWidget;
class TQlHTTPServer;
class TTranslator;
struct TProgramLayout;

struct TOptionField {
  enum TKind {
    Info,     // shown, not edited (Write is ignored)
    Text,     // a line of text
    Number,   // a whole number from Min to Max
    Flag,     // a check box: "1" checked, "0" not
    Choice,   // one of Choices (value, caption)
  };
  std::string Name;     // the editor's object name: the settings key where it has one
  std::string Caption;  // translated
  std::string Help;     // a line under the editor, plain text; may be empty
  TKind Kind = Text;
  int Min = 0, Max = 0;
  std::string Suffix;  // after a number ("s")
  std::vector<std::pair<std::string, std::string>> Choices;
  std::function<std::string()> Read;
  // Throws std::exception with a message for the user when the value cannot
  // be kept. Null for Info.
  std::function<void(const std::string&)> Write;
};

// The built-in component's settings as they stand now, in the dialog's order.
std::vector<TOptionField> ComponentOptionFields(TQlHTTPServer& server, const TProgramLayout& layout,
                                                const TTranslator& lang);

class TComponentOptionsDialog : public QDialog {
 public:
  static constexpr const char* kObjectName = "componentOptions";

  TComponentOptionsDialog(std::vector<TOptionField> fields, const TTranslator& lang, QWidget* parent = nullptr);

  // The editor of the field named `name` (QLineEdit, QSpinBox, QCheckBox,
  // QComboBox or QLabel); null when there is none.
  QWidget* Editor(const std::string& name) const;
  // The message of the last write that failed; "" when none did.
  std::string ErrorText() const;

  void accept() override;

 private:
  std::string Value(std::size_t field) const;

  std::vector<TOptionField> FFields;
  std::vector<QWidget*> FEditors;
  std::vector<std::string> FShown;  // each field's value as the dialog opened
  QLabel* FError = nullptr;
};
