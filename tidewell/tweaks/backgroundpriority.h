#pragma once
// "Priorizar o jogo": browsers, chat, music and sync programs are lowered
// to below-normal priority (Windows) / nice 10 (Linux) while the game runs.
// What each process had before is kept in memory only: a restart of this
// program forgets it, and the lowered programs keep their lower priority
// until they end.
#include <QHash>
#include <QMutex>

#include <cstdint>

namespace tw {

class BackgroundPriority {
public:
  // Lowers every running process of the list and remembers what each had
  // (the first value seen per process). `keepFirst`: when a map is already
  // in force, it is kept as it is (the preset steps); otherwise the new map
  // replaces it. Returns how many processes were lowered.
  int lower(bool keepFirst = false);
  // Puts every remembered priority back (processes that ended are skipped)
  // and forgets the map.
  void restore();
  bool active() const;

  // Lower-cased executable names acted on.
  static bool isBackgroundProgram(const std::string& name);

private:
  mutable QMutex m_mutex;
  QHash<std::uint32_t, int> m_previous;
  bool m_active = false;
};

} // namespace tw
