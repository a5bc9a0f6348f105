#pragma once
// Every single PC tweak the window offers: its id, the key it records under,
// its texts, and whether this platform has it. On Linux the tweaks with a
// Linux counterpart (power profile or CPU governor, kernel TCP settings,
// energy-efficient Ethernet, glibc's address order, process nice values)
// use it; the others are listed as not available on this PC.
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace tw {

struct TweakInfo {
  QString id;        // what the window passes: "power", "tcp", "prio", a registry id, an extra id
  QString key;       // state key; empty for "prio", which is held in memory
  QString kind;      // "power", "tcp", "prio", "reg" or "extra": the facade call that drives it
  QString group;     // "essential", "system" or "game": where the page lists it
  QString title;     // also the title of its results
  QString desc;      // one line under the title
  QString onMessage; // the result of switching it on
  int onKind = 0;    // 4: takes effect after a restart
  QString offMessage;
  bool available = true; // false: "não disponível neste PC"
};

// In page order.
const QList<TweakInfo>& tweakCatalogue();
// Null for an unknown id (the calls with it do nothing).
const TweakInfo* findTweak(const QString& id, const QString& kind);

// The registry tweaks as the window lists them: id -> {title, desc, available}.
QVariantMap regTweakMap();
// The whole catalogue for the page: {id, key, kind, group, title, desc, available}.
QVariantList tweakRowList();

// Texts that name the system.
QString systemName();     // "Windows" / "o sistema"
QString autostartTitle(); // "Iniciar com o Windows" / "Iniciar com o sistema"
QString autostartToast(bool on);

} // namespace tw
