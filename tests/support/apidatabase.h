#pragma once
// Test support: the database of the API servers of a data folder, opened
// for the test to look into (SQLite file or the shared PostgreSQL server, as
// apiprocess.h chose). The test links Qt6::Sql.
#include "apiprocess.h"

#include <QSqlDatabase>

namespace tw::test {

inline QSqlDatabase openApiDatabase(const QString& dataDir, const QString& connection) {
  if (!apiOnPostgres()) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(dataDir + "/api.db");
    db.open();
    return db;
  }
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
  db.setHostName(QStringLiteral("127.0.0.1"));
  db.setPort(sharedPostgres().port());
  db.setDatabaseName(apiDatabaseName(dataDir));
  db.setUserName(QStringLiteral("postgres"));
  db.open();
  return db;
}

} // namespace tw::test
