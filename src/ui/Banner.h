#pragma once
// The banner atop the window: the emblem and the name, as data/banner.png holds them,
// and under the name the format the window writes, drawn in when the window is built.
#include "common/PictureFormat.h"

#include <QPixmap>
#include <QString>

namespace tarvelo::ui {

// "web page  →  JPEG picture"
QString BannerSubtitle(PictureFormat format);

// The banner with the format's subtitle, 306 x 65 pixels.
QPixmap BannerPixmap(PictureFormat format);

}  // namespace tarvelo::ui
