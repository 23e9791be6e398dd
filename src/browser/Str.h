#pragma once
// The protocol's names and Tarvelo's own messages are ASCII: a QString of one, short.
#include <QString>

namespace tarvelo::browser {

inline QString Str(const char* text) { return QString::fromLatin1(text); }

}  // namespace tarvelo::browser
