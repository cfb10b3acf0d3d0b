/*
 * Checks how the interface language is picked from the settings file or the locale, how texts are
 * looked up in a built-in table with a translation file merged over it, and how the tray hint is
 * put together. The language tests point XDG_CONFIG_HOME at a temporary folder, where TLangManager
 * keeps its ini file, and LoadLanguage carries the choice into a TTranslator. The other tests
 * drive a translator directly: texts are merged first, then SetActiveLanguage selects among them,
 * so one object can be asked in several languages.
 */
#include "app/LangManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ServerControl.h"
#include "bridge/QlHTTPServer.h"
#include "support/TestEnv.h"
#include "support/TestHttp.h"

namespace {

// A value in the settings file wins over the locale: it_IT with ltEnglish shows English. A name
// that is no known language gives Italian even under en_GB, while an empty value counts as no
// choice and leaves the decision to the locale.
TEST(Language, ChosenFromTheSettingsFileOrTheLocale) {
  TTempDir config;
  struct TCase {
    const char* Locale;
    const char* Value;  // null: no settings file
    const char* Caption;
    const char* Stopped;
  } cases[] = {
      {"de_DE.UTF-8", nullptr, "Avvia", "Server non attivo."},  // German has no texts
      {"en_US.UTF-8", nullptr, "Start", "Server down."},
      {"C", nullptr, "Start", "Server down."},
      {"it_IT.UTF-8", nullptr, "Avvia", "Server non attivo."},
      {"it_IT.UTF-8", "ltEnglish", "Start", "Server down."},
      {"en_GB", "ltItalian", "Avvia", "Server non attivo."},
      {"en_GB", "ltKlingon", "Avvia", "Server non attivo."},
      {"en_GB", "", "Start", "Server down."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Locale) + " " + (c.Value ? c.Value : "(none)"));
    TEnv env;
    // LC_ALL and LC_MESSAGES rank above LANG, so a value inherited from the shell running the
    // tests would hide the locale of the case.
    env.Set("LC_ALL", nullptr);
    env.Set("LC_MESSAGES", nullptr);
    env.Set("LANG", c.Locale);
    env.Set("XDG_CONFIG_HOME", config.Path().c_str());
    // All cases share one folder, so a case without a settings file must first lose the one an
    // earlier case may have written.
    std::remove((config.Path() + "Orvanto/Quillora.ini").c_str());
    if (c.Value) config.Write("Orvanto/Quillora.ini", std::string("[Quillora]\r\nLanguage=") + c.Value + "\r\n");
    TTranslator lang;
    LoadLanguage(lang, TLangManager());
    EXPECT_EQ(lang.Text("mainForm", "buttonStart"), c.Caption);
    EXPECT_EQ(lang.Text("Strings", "IDS_4"), c.Stopped);
  }
}

TEST(Language, WrittenChoiceIsReadBack) {
  TTempDir config;
  TEnv env;
  env.Set("XDG_CONFIG_HOME", config.Path().c_str());
  TLangManager().SetLanguage(TLanguageType::ltRomanian);
  // A second manager object does the reading, so the value cannot come from a member of the one
  // that wrote it.
  EXPECT_EQ(TLangManager().Language(), TLanguageType::ltRomanian);
  EXPECT_EQ(ReadFile(config.Path() + "Orvanto/Quillora.ini"), "[Quillora]\r\nLanguage=ltRomanian\r\n");
}

TEST(Language, ATranslationFileAddsToTheBuiltInTable) {
  TTempDir dir;
  // In the file itself the IDS_3 text holds two backslashes, which the loader turns into one, and
  // ends in a blank before the CR LF. Klingon is a language the table does not know; its line must
  // not make the load fail.
  const std::string file = dir.Write("qllang.sib",
                                     "; ours\r\n[mainForm]\r\nbuttonHide.Italiano=Via\r\n"
                                     "buttonHide.Deutsch=Verstecken\r\n[Strings]\r\n"
                                     "IDS_3.English=Up on \\\\ port \r\nIDS_1.Klingon=x\r\n"
                                     "IDS_2.English=\r\n[Consent]\r\nQuestion.Deutsch=%ORIGIN% darf?\r\n");
  TTranslator lang;
  ASSERT_TRUE(lang.LoadFromFile(file));
  struct TCase {
    int Language;
    const char* Section;
    const char* Item;
    const char* Text;
  } cases[] = {
      {6, "mainForm", "buttonHide", "Verstecken"},
      {2, "mainForm", "buttonHide", "Hide"},        // the file has no English: the built-in one
      {1, "mainForm", "buttonHide", "Via"},
      {2, "Strings", "IDS_3", "Up on \\ port "},   // trailing blank kept
      {2, "Strings", "IDS_4", "Server down."},      // texts the file lacks stay
      {2, "Strings", "IDS_2", "Start"},             // an empty text blanks nothing
      {6, "Consent", "Question", "%ORIGIN% darf?"},
      {6, "Consent", "Allow", "Zulassen"},          // the consent buttons keep their captions
      {3, "MsgDlg", "OK", "OK"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Section) + "." + c.Item + " in " + std::to_string(c.Language));
    lang.SetActiveLanguage(c.Language);
    EXPECT_EQ(lang.Text(c.Section, c.Item), c.Text);
  }
  // A failed load reports false and leaves the texts merged earlier in place, so Italian still
  // shows Via afterwards.
  EXPECT_FALSE(lang.LoadFromFile(dir.Path() + "missing.sib"));
  lang.SetActiveLanguage(1);
  EXPECT_EQ(lang.Text("mainForm", "buttonHide"), "Via");
}

// Italian is the design language; an item with only an English text (one a
// translation file added) shows that rather than nothing.
TEST(Language, AnItemWithoutItalianShowsEnglish) {
  TTranslator lang;
  lang.MergeText("[Strings]\r\nExtra.English=Only English\r\n");
  lang.SetActiveLanguage(6);
  EXPECT_EQ(lang.Text("Strings", "Extra"), "Only English");
}

TEST(Language, TrayHints) {
  TTempDir dir;
  // DefaultPort is named alone unless separate ports are set. With 8080 and 8443 both are shown,
  // https first, and 443 disappears; when both are 8443 they clash, and the hint goes back to
  // DefaultPort 443. A session id adds its own part, with a blank before the dots.
  struct TCase {
    const char* Settings;
    const char* SessionId;
    const char* Italian;
    const char* English;
  } cases[] = {
      {"DefaultPort=80\r\n", "", "Quillora HTTP Local Server attivo sulla porta 80 (http)...",
       "Quillora HTTP Local Server active on port 80 (http)..."},
      {"DefaultPort=443\r\nSSLEnabled=1\r\n", "", "Quillora HTTP Local Server attivo sulla porta 443 (https)...",
       "Quillora HTTP Local Server active on port 443 (https)..."},
      {"DefaultPort=443\r\nSSLEnabled=1\r\nDefaultPortHTTP=8080\r\nDefaultPortHTTPS=8443\r\n", "",
       "Quillora HTTP Local Server attivo sulla porta 8443 (https), 8080 (http)...",
       "Quillora HTTP Local Server active on port 8443 (https), 8080 (http)..."},
      {"DefaultPort=443\r\nSSLEnabled=1\r\nDefaultPortHTTP=8443\r\nDefaultPortHTTPS=8443\r\n", "",
       "Quillora HTTP Local Server attivo sulla porta 443 (https)...",
       "Quillora HTTP Local Server active on port 443 (https)..."},
      {"DefaultPort=8085\r\n", "alice", "Quillora HTTP Local Server attivo sulla porta 8085 (http), SessionId=alice ...",
       "Quillora HTTP Local Server active on port 8085 (http), SessionId=alice ..."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Settings);
    dir.Write("Setting.ini", std::string("[HTTPSERVER]\r\n") + c.Settings);
    TQlHTTPServer server(dir.Path(), dir.Path());
    server.LoadConfig("Setting.ini");
    const std::string ports = TrayPortsText(server, c.SessionId);
    TTranslator lang;
    EXPECT_EQ(lang.Text("Strings", "IDS_3") + ports + "...", c.Italian);
    // The numbers SetActiveLanguage takes start at 1 for Italian and lie one above the enumerator,
    // hence the added 1.
    lang.SetActiveLanguage(int(TLanguageType::ltEnglish) + 1);
    EXPECT_EQ(lang.Text("Strings", "IDS_3") + ports + "...", c.English);
  }
}

}  // namespace
