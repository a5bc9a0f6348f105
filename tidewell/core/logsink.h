#pragma once
#include <QString>
#include <QtGlobal>

namespace tw {

// Receives every logged message after it reached app.log (the error reporter
// keeps recent lines and forwards warnings). Called on the logging thread:
// implementations marshal to their own thread.
class LogSink {
public:
  virtual ~LogSink() = default;
  virtual void logged(QtMsgType type, const QString& message) = 0;
};

} // namespace tw
