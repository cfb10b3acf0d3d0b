/*
 * Turns the slide show settings into calls on the display manager. RefreshSlideShow tests the
 * server state and the switch first; only when both hold does it list the folder, pair each
 * picture with its format and pass the list and the interval to ShowSlides. No state is kept
 * between calls, so a refresh reads the folder and the settings anew.
 */
#include "app/SlideShow.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/Convert.h"
#include "common/Paths.h"

namespace {
// The component's format number for a picture's extension; -1 for other files.
int FormatOf(const std::string& file) {
  const std::string ext = ExtractFileExt(file);
  struct TFormat {
    const char* Ext;
    int Format;
  } static const formats[] = {{".bmp", ifBmp}, {".jpeg", ifJpeg}, {".jpg", ifJpeg}, {".gif", ifGif}, {".png", ifPng}};
  for (const auto& f : formats)
    if (::strcasecmp(ext.c_str(), f.Ext) == 0) return f.Format;
  return -1;
}
}  // namespace

TqlxDisplayImages SlideShowPictures(const std::string& folder) {
  TqlxDisplayImages images;
  std::vector<std::string> files;
  ListFiles(NormalizeFolder(folder) + "*.*", &files, true, true);
  for (const auto& file : files)
    if (const int format = FormatOf(file); format >= 0) images.AddFromFile(file, format);
  return images;
}

int SlideShowInterval(const std::string& setting) {
  if (setting.empty()) return kDefaultSlideShowIntervalSec;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(setting.c_str(), &end, 10);
  // strtol reports overflow only through errno, which is why it is cleared beforehand. For "12s",
  // end stops at the "s", so the result is the default 10, not 12.
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return kDefaultSlideShowIntervalSec;
  return int(value);
}

void RefreshSlideShow(bool serverActive, const std::function<std::string(const std::string&)>& config,
                      IqlxDisplayManager& display) {
  if (!serverActive || !IsFlagOn(config("SlideShow"))) {
    display.StopShow();
    return;
  }
  const TqlxDisplayImages pictures = SlideShowPictures(config("SlideShowPath"));
  display.SetAutoDetectTablet(IsFlagOn(config("SlideShowAutoDetectTablet")));
  display.ShowSlides(pictures, SlideShowInterval(config("SlideShowIntervalSec")));
}
