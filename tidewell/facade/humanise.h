#pragma once
// Turns a raw failure text (system tool output, registry or service errors,
// our own messages) into a result kind and a message a player can act on.
#include <QString>

namespace tw {

struct HumanisedError {
  int kind = 3; // 3 failed, 4 restart needed, 5 blocked (administrator), 6 not available
  QString message;
};

// Whether a text reads like raw command output or a system error rather than
// a sentence for the user.
bool looksTechnical(const QString& text);

HumanisedError humaniseError(const QString& text);

} // namespace tw
