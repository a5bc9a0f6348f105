// Game library: the catalogue search and the detection of this PC's games,
// both marked with whether the game list already has them and given the
// cover image when it is in the data folder.
#include "tidewell/diag/gamecatalogue.h"
#include "tidewell/diag/gamedetect.h"
#include "tidewell/facade/backend.h"

#include <utility>

namespace tw {

QVariantList Backend::withAdded_(QVariantList entries) const {
  for (QVariant& v : entries) {
    QVariantMap entry = v.toMap();
    entry.insert(QStringLiteral("added"),
                 m_model.games.contains(entry.value(QStringLiteral("name")).toString()));
    if (entry.value(QStringLiteral("img")).toString().isEmpty())
      entry.insert(QStringLiteral("img"), artUrlFor(entry.value(QStringLiteral("artId")).toString()));
    v = entry;
  }
  return entries;
}

QVariantList Backend::searchCatalog(const QString& q) {
  // The covers come from the product's API: fetched once, when someone
  // first looks at the catalogue.
  if (m_account)
    startArtPrefetch();
  return withAdded_(diag::searchCatalog(q));
}

QVariantList Backend::markAdded(const QVariantList& entries) const {
  return withAdded_(entries);
}

void Backend::detectGames() {
  if (m_detecting)
    return;
  m_detecting = true;
  emit detectingChanged();
  quiet_([] { return QVariant(diag::detectGames(diag::DetectSources::defaults())); },
         [this](const QVariant& result) {
           const QVariantList found = withAdded_(result.toList());
           m_detecting = false;
           emit detectingChanged();
           emit detected(found);
         });
}

void Backend::refreshRunningApps() {
  if (std::exchange(m_listingApps, true))
    return;
  quiet_([] { return QVariant(diag::runningApps()); },
         [this](const QVariant& result) {
           m_listingApps = false;
           m_runningApps = result.toList();
           emit runningAppsChanged();
         });
}

} // namespace tw
