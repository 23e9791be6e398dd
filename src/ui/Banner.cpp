#include "ui/Banner.h"

#include <QFont>
#include <QImage>
#include <QPainter>

namespace tarvelo::ui {

QString BannerSubtitle(PictureFormat format) {
    return QStringLiteral("web page  \u2192  %1 picture").arg(QLatin1String(FormatName(format)));
}

QPixmap BannerPixmap(PictureFormat format) {
    // Drawn as data/make-art.cpp draws the rest of the banner, under the name.
    QImage image = QImage(QStringLiteral(":/tarvelo/banner.png")).convertToFormat(QImage::Format_RGB888);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont line(QStringLiteral("Liberation Sans"));
    line.setPixelSize(12);
    p.setFont(line);
    p.setPen(QColor(0x5b, 0x64, 0x72));
    p.drawText(QPointF(67, 52), BannerSubtitle(format));
    p.end();
    return QPixmap::fromImage(image);
}

}  // namespace tarvelo::ui
