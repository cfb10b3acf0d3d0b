// The slide show from the settings, against the fake component's display
// manager: which pictures with which formats, the interval, the tablet switch,
// and stopping whenever the server is down or the show is off.
#include <filesystem>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Imports/QLComManager.h"
#include "app/SlideShow.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {
class SlideShow : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  // Built from Fake's factory, so Fake has to stay declared above it: members are initialised in
  // order of declaration.
  TQLComManager Com{Fake->Factory()};
  std::map<std::string, std::string> Settings;

  // Runs one refresh against Settings and returns the display manager calls it caused. Earlier
  // calls are cleared first, so each result stands alone, and a key not in the map reads as an
  // empty string.
  std::vector<std::string> Refresh(bool active) {
    Fake->ClearCalls();
    RefreshSlideShow(
        active, [&](const std::string& key) { return Settings.count(key) ? Settings[key] : std::string(); },
        *Com.QlxDisplayManager());
    return Fake->CallsStartingWith("DisplayManager.");
  }
};

TEST_F(SlideShow, PicturesOfTheFolderWithTheirFormats) {
  Dir.Write("show/a.PNG", "png");
  Dir.Write("show/b.jpeg", "jpeg");
  Dir.Write("show/c.txt", "text");
  Dir.Write("show/sub/d.png", "inside a sub-folder");
  Dir.Write("show/.hidden.gif", "hidden");
  // The folder is given without a final slash here and with one further down; both forms must
  // work.
  const TqlxDisplayImages pictures = SlideShowPictures(Dir.Path() + "show");
  // Collecting into a map keeps the check independent of the order in which the folder is listed.
  std::map<std::string, int> found;
  for (int i = 0; i < pictures.Count(); ++i) found[pictures.Item(i).Filename] = pictures.Item(i).Format;
  EXPECT_EQ(found, (std::map<std::string, int>{{Dir.Path() + "show/a.PNG", ifPng}, {Dir.Path() + "show/b.jpeg", ifJpeg}}));

  struct Case {
    const char* name;
    int format;
  } cases[] = {{"x.BMP", ifBmp}, {"x.jpg", ifJpeg}, {"x.JPEG", ifJpeg}, {"x.Gif", ifGif}, {"x.png", ifPng}};
  for (const auto& c : cases) {
    // Emptied each round so that exactly one picture is found. The files have no content, so the
    // format can only come from the extension, whatever its case.
    fs::remove_all(Dir.Path() + "one");
    Dir.Write(std::string("one/") + c.name, "");
    const TqlxDisplayImages one = SlideShowPictures(Dir.Path() + "one/");
    ASSERT_EQ(one.Count(), 1) << c.name;
    EXPECT_EQ(one.Item(0).Format, c.format) << c.name;
  }
}

TEST_F(SlideShow, AnEmptyFolderSettingListsTheCurrentFolder) {
  Dir.Write("here/p.gif", "");
  const std::string before = fs::current_path().string();
  fs::current_path(Dir.Path() + "here");
  const TqlxDisplayImages pictures = SlideShowPictures("");
  // The current folder belongs to the whole process, so it is put back before the assertions,
  // which may leave the test early.
  fs::current_path(before);
  ASSERT_EQ(pictures.Count(), 1);
  EXPECT_EQ(pictures.Item(0).Format, ifGif);
}

TEST_F(SlideShow, IntervalIsAWholeNumberOrTen) {
  struct Case {
    const char* setting;
    int seconds;
  } cases[] = {{"", 10}, {"abc", 10}, {"5", 5}, {"5s", 10}, {" 7", 7}, {"1.5", 10}, {"99999999999", 10}, {"0", 0}};
  // Leading blanks are accepted, but anything after the digits, as in "5s" or "1.5", gives the
  // default of 10, and so does a number too large for an int. "0" is a valid number and stays 0.
  for (const auto& c : cases) EXPECT_EQ(SlideShowInterval(c.setting), c.seconds) << '"' << c.setting << '"';
}

TEST_F(SlideShow, ShowsOnlyWhileRunningWithTheShowOn) {
  Dir.Write("show/a.png", "");
  // No interval is set, so the first refresh shows the default of 10 seconds.
  Settings = {{"SlideShow", "1"}, {"SlideShowPath", Dir.Path() + "show"}, {"SlideShowAutoDetectTablet", "1"}};
  EXPECT_EQ(Refresh(true), (std::vector<std::string>{
                               "DisplayManager.SetAutoDetectTablet(true)",
                               "DisplayManager.ShowSlides(Slides(" + Dir.Path() + "show/a.png:3), 10)"}));
  Settings["SlideShowIntervalSec"] = "4";
  // Any text but "1" would be a doubtful yes; "yes" counts as off, and the switch is still sent,
  // with false, before the slides.
  Settings["SlideShowAutoDetectTablet"] = "yes";
  EXPECT_EQ(Refresh(true), (std::vector<std::string>{
                               "DisplayManager.SetAutoDetectTablet(false)",
                               "DisplayManager.ShowSlides(Slides(" + Dir.Path() + "show/a.png:3), 4)"}));
  // Stopped server, or the show not exactly "1": the show stops, nothing is listed.
  EXPECT_EQ(Refresh(false), std::vector<std::string>{"DisplayManager.StopShow()"});
  for (const char* off : {"0", "", "true"}) {
    // Each value is tried on a running server, so the setting alone stops the show.
    Settings["SlideShow"] = off;
    EXPECT_EQ(Refresh(true), std::vector<std::string>{"DisplayManager.StopShow()"}) << off;
  }
  // An empty folder still starts a show: with no pictures.
  Settings = {{"SlideShow", "1"}, {"SlideShowPath", Dir.Path() + "none"}};
  // The folder "none" was never created, so a missing folder also lists as empty. Only the last
  // call is compared because the tablet switch is sent before it.
  EXPECT_EQ(Refresh(true).back(), "DisplayManager.ShowSlides(Slides(), 10)");
}
}  // namespace
