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
    // Added only when the listed game would boost this very process: a
    // running native build is not the listed Windows executable. A
    // catalogue row stands for either of its executables.
    const QString listed = m_model.games.value(entry.value(QStringLiteral("name")).toString());
    const bool detected = entry.contains(QStringLiteral("src"));
    const auto same = [&listed](const QVariant& exe) {
      return !listed.isEmpty() && listed.compare(exe.toString(), Qt::CaseInsensitive) == 0;
    };
    entry.insert(QStringLiteral("added"), same(entry.value(QStringLiteral("exe"))) ||
                                              (!detected && same(entry.value(QStringLiteral("linuxExe")))));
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
