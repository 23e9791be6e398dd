// Draws Tarvelo's banner (banner.png, 306 x 65, 24-bit colour, without the line under
// the name) and icon (tarvelo.png, 32 x 32, 256 colours) into the folder given as the
// only argument.
// data/tarvelo.svg draws the same emblem by hand, for the launcher icons: change both.
// The pictures are kept in the repository; run this only to change them:
//   g++ -std=c++20 -fPIC data/make-art.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make-art
//   QT_QPA_PLATFORM=offscreen /tmp/make-art data
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

const QColor kNavy(0x1b, 0x36, 0x5d);
const QColor kTeal(0x1f, 0x9e, 0x9a);
const QColor kBlue(0x2b, 0x6c, 0xd4);

// A rounded tile with a page on it; the page holds a small picture (a hill under a
// sun): a web page turned into a picture. The icon's tile is one flat colour, so
// that its antialiased edges fit a 256-colour palette without dithering.
void DrawEmblem(QPainter& p, const QRectF& r, bool gradient) {
    const qreal u = r.width() / 32.0;  // drawn on a 32-unit grid
    auto at = [&](qreal x, qreal y) { return QPointF(r.left() + x * u, r.top() + y * u); };

    QLinearGradient tile(at(0, 0), at(32, 32));
    tile.setColorAt(0, kTeal);
    tile.setColorAt(1, kBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient ? QBrush(tile) : QBrush(QColor(0x25, 0x85, 0xb8)));
    p.drawRoundedRect(QRectF(at(0.5, 0.5), at(31.5, 31.5)), 6 * u, 6 * u);

    // The page, its top-right corner folded.
    QPainterPath page;
    page.moveTo(at(8, 5));
    page.lineTo(at(20, 5));
    page.lineTo(at(25, 10));
    page.lineTo(at(25, 27));
    page.lineTo(at(8, 27));
    page.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(page);
    QPainterPath fold;
    fold.moveTo(at(20, 5));
    fold.lineTo(at(20, 10));
    fold.lineTo(at(25, 10));
    fold.closeSubpath();
    p.setBrush(QColor(0xc9, 0xd8, 0xee));
    p.drawPath(fold);

    // The picture on the page.
    const QRectF frame(at(10.5, 12.5), at(22.5, 24.5));
    p.setBrush(QColor(0xdc, 0xee, 0xfb));
    p.drawRect(frame);
    p.save();
    p.setClipRect(frame);
    p.setBrush(QColor(0xf5, 0xb8, 0x2e));
    p.drawEllipse(at(19.5, 16), 2 * u, 2 * u);
    QPainterPath hill;
    hill.moveTo(at(10.5, 24.5));
    hill.lineTo(at(14.5, 18.5));
    hill.lineTo(at(17.5, 21.5));
    hill.lineTo(at(19.5, 19.5));
    hill.lineTo(at(22.5, 24.5));
    hill.closeSubpath();
    p.setBrush(QColor(0x3d, 0xa3, 0x5d));
    p.drawPath(hill);
    p.restore();
}

bool MakeBanner(const QString& path) {
    QImage image(306, 65, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    DrawEmblem(p, QRectF(10, 8, 44, 44), true);

    QFont title(QStringLiteral("Liberation Sans"));
    title.setPixelSize(30);
    title.setBold(true);
    p.setFont(title);
    p.setPen(kNavy);
    p.drawText(QPointF(66, 36), QStringLiteral("Tarvelo"));
    // The line under the name, which says the format written, is the window's to
    // draw (src/ui/Banner.cpp).

    // A thin stripe along the foot, ending short of the last column, which the
    // 305-pixel banner panel does not show.
    QLinearGradient stripe(0, 0, 305, 0);
    stripe.setColorAt(0, kTeal);
    stripe.setColorAt(1, kBlue);
    p.fillRect(QRectF(0, 62, 305, 3), stripe);
    p.end();
    return image.save(path, "PNG");
}

bool MakeIcon(const QString& path) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    DrawEmblem(p, QRectF(0, 0, 32, 32), false);
    p.end();
    // Few enough colours for an exact palette; refuse to dither if a change adds more.
    QList<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!colours.contains(image.pixel(x, y)))
                colours.append(image.pixel(x, y));
    if (colours.size() > 256) {
        std::fprintf(stderr, "make-art: the icon has %lld colours, more than 256\n", qlonglong(colours.size()));
        return false;
    }
    return image.convertToFormat(QImage::Format_Indexed8, colours).save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-art <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!MakeBanner(folder + QStringLiteral("/banner.png")) || !MakeIcon(folder + QStringLiteral("/tarvelo.png"))) {
        std::fprintf(stderr, "make-art: cannot write the pictures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
