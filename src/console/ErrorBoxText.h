#pragma once
// How an error's text reads where a person sees it: in the window's error box, on
// the terminal, and in a batch's report.
#include <QString>

namespace tarvelo::console {

// A message as the error box shows it: a full stop added unless the text ends in
// one or in another character that sorts before it.
QString ErrorBoxText(const QString& message);

}  // namespace tarvelo::console
