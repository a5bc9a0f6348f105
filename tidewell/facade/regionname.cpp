/*
 * Looks up a relay region code in a fixed table of Portuguese names, ignoring case and surrounding
 * spaces.
 */
#include "regionname.h"

#include <QHash>

namespace tw {

QString regionName(const QString& code) {
  static const QHash<QString, QString> kNames{
      {"sa", "América do Sul"}, {"br", "Brasil"},        {"na", "América do Norte"},
      {"us", "Estados Unidos"}, {"ca", "Canadá"},        {"mx", "México"},
      {"eu", "Europa"},         {"as", "Ásia"},          {"jp", "Japão"},
      {"kr", "Coreia do Sul"},  {"oc", "Oceania"},       {"au", "Austrália"},
      {"af", "África"},         {"me", "Oriente Médio"}, {"latam", "América Latina"},
  };
  // An unknown code such as " XX " comes back exactly as given, with its spaces and case kept.
  return kNames.value(code.trimmed().toLower(), code);
}

} // namespace tw
