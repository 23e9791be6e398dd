#include "ui/Dialogs.h"

#include "common/PictureFormat.h"

#include <QApplication>
#include <QBackingStore>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>
#include <cstdio>

namespace tarvelo::ui {

const QString kTitle = QStringLiteral("Tarvelo v 0.9e");

namespace {
Dialogs g_realDialogs;
Dialogs* g_dialogs = nullptr;
bool g_terminating = false;

void Print(std::FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", DisplayText(text).toLocal8Bit().constData());
    std::fflush(stream);
}

void ShowBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, kTitle, DisplayText(text), QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}
}  // namespace

bool Headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// The answer is kept for the whole run, so the first call must come after the QGuiApplication
// exists.
bool CanDrawWindows() {
    // Asked once, of a window that is never shown. Where the answer is no, painting
    // does nothing but warn, and a text box's cursor crashes Qt.
    static const bool can = [] {
        QWindow probe;
        probe.setSurfaceType(QSurface::RasterSurface);
        probe.resize(1, 1);
        probe.create();
        QBackingStore store(&probe);
        store.resize(QSize(1, 1));
        // Not painted on: that alone would warn.
        const QPaintDevice* device = store.paintDevice();
        return device && device->paintEngine();
    }();
    return can;
}

void SetTerminating(bool terminating) { g_terminating = terminating; }

QString DisplayText(const QString& text) {
    QString shown = text;
    // Pairs go first; otherwise the second replacement would turn each CR LF into two line breaks.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

void Dialogs::MessageBox(const QString& text) {
    // Headless is asked first, so no probe window is created on those platforms.
    if (Headless() || !CanDrawWindows()) {
        Print(stdout, text);
        return;
    }
    if (!g_terminating)
        ShowBox(QMessageBox::NoIcon, text);
}

void Dialogs::ErrorBox(const QString& text) {
    if (Headless() || !CanDrawWindows()) {
        Print(stderr, text);
        return;
    }
    if (!g_terminating)
        ShowBox(QMessageBox::Critical, text);
}

std::optional<QString> Dialogs::SaveFile(QWidget* parent, const QString& lastPath) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Every type, bmp first; the one TARVELO_FORMAT names is chosen, and a bare name
    // takes the extension of the type chosen, so the name says the format written.
    QStringList filters;
    QStringList suffixes;
    int chosen = 0;
    for (const PictureFormat format : {PictureFormat::Bmp, PictureFormat::Png, PictureFormat::Jpeg}) {
        if (format == OutputFormat())
            chosen = int(filters.size());
        suffixes << QLatin1String(FormatExtension(format));
        filters << (format == PictureFormat::Jpeg ? QStringLiteral("jpeg (*.jpg *.jpeg)")
                                                  : QStringLiteral("%1 (*.%1)").arg(suffixes.back()));
    }
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters[chosen]);
    dialog.setDefaultSuffix(suffixes[chosen]);
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString& filter) {
        if (const qsizetype i = filters.indexOf(filter); i >= 0)
            dialog.setDefaultSuffix(suffixes[i]);
    });
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!lastPath.isEmpty())
        dialog.selectFile(lastPath);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

Dialogs& CurrentDialogs() { return g_dialogs ? *g_dialogs : g_realDialogs; }
// Only the pointer is kept: the object must outlive its use here, and null brings back the
// built-in one.
void SetDialogs(Dialogs* dialogs) { g_dialogs = dialogs; }

}  // namespace tarvelo::ui
