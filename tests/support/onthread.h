#pragma once
// Runs a function on the thread an object lives on and returns its result:
// tests read the state of objects that live on the engine's network thread.
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <optional>
#include <type_traits>

namespace tw::test {

template <class Fn> auto onThreadOf(QObject* object, Fn fn) -> std::invoke_result_t<Fn> {
  using Result = std::invoke_result_t<Fn>;
  if (object->thread() == QThread::currentThread())
    return fn();
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(object, fn, Qt::BlockingQueuedConnection);
  } else {
    std::optional<Result> result;
    QMetaObject::invokeMethod(
        object, [&] { result = fn(); }, Qt::BlockingQueuedConnection);
    return *result;
  }
}

} // namespace tw::test
