#include "console/ErrorBoxText.h"

namespace tarvelo::console {

QString ErrorBoxText(const QString& message) {
    if (message.isEmpty())
        return message;
    const QChar last = message.back();
    return last.unicode() > u'.' ? message + QLatin1Char('.') : message;
}

}  // namespace tarvelo::console
