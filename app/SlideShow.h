#pragma once
// The slide show on the signer's tablet, as the settings ask: "SlideShow" on
// ("1") while the server runs shows every picture of "SlideShowPath", each for
// "SlideShowIntervalSec" seconds (10 unless a whole number), with
// "SlideShowAutoDetectTablet"; otherwise the show stops.
//
// Threads: the user-interface thread (the display manager is the component's).
#include <functional>
#include <string>

#include "Imports/qlx_TLB.h"

inline constexpr int kDefaultSlideShowIntervalSec = 10;

// The pictures of `folder` (the setting as written; "" is the current folder)
// in the order the file system lists them: ".bmp", ".jpeg"/".jpg", ".gif" and
// ".png" files (extension case ignored), with their formats; no sub-folders.
TqlxDisplayImages SlideShowPictures(const std::string& folder);

// The interval setting as seconds: a decimal whole number, else the default.
int SlideShowInterval(const std::string& setting);

// Starts the show anew from the settings (`config` reads a key of
// "HTTPSERVER") when `serverActive` and "SlideShow" is "1", else stops it.
// The component's errors pass through.
void RefreshSlideShow(bool serverActive, const std::function<std::string(const std::string&)>& config,
                      IqlxDisplayManager& display);
