#pragma once
// Test support: the program's objects (model, engine, API client, facade)
// on the current APPDATA, talking to the API server at `base` that presents
// the pinned certificate.
#include "tidewell/cloud/account.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/facade/backend.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTest>

#include <memory>

namespace tw::test {

struct AccountWorld {
  std::unique_ptr<Model> model;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Account> account;
  std::unique_ptr<Backend> backend;

  AccountWorld(const QString& base, const QByteArray& pin) {
    model = std::make_unique<Model>();
    model->load();
    engine = std::make_unique<Engine>(*model, 1.0);
    engine->setFpsToolPath(QStringLiteral("/nonexistent/frame-tool"));
    account = std::make_unique<Account>(base);
    account->setPins({pin});
    backend = std::make_unique<Backend>(*model, *engine, account.get(), false);
  }
  ~AccountWorld() {
    backend.reset();
    engine.reset();
  }
  AccountWorld(const AccountWorld&) = delete;
  AccountWorld& operator=(const AccountWorld&) = delete;

  // Logs in through the facade and waits until it is signed in.
  bool signIn(const QString& email, const QString& password) {
    backend->login(email, password);
    return QTest::qWaitFor([this] { return !backend->authBusy() && backend->loggedIn(); }, 20000);
  }
};

// The TLS setup of an in-process server, from the test's certificate
// ("server.pem" and "server.key" in `dir`).
inline QSslConfiguration serverTls(const QString& dir) {
  QFile cert(dir + "/server.pem"), key(dir + "/server.key");
  cert.open(QIODevice::ReadOnly);
  key.open(QIODevice::ReadOnly);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(QSslCertificate::fromData(cert.readAll(), QSsl::Pem));
  tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem));
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  return tls;
}

} // namespace tw::test
