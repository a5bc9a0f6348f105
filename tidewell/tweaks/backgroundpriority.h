#pragma once
// "Priorizar o jogo": browsers, chat, music and sync programs are lowered
// to below-normal priority (Windows) / nice 10 (Linux) while the game runs.
// What each process had is recorded in the tweak store before it is
// lowered (pid, start time, priority), so a restore after a crash of this
// program still puts it back, and never touches a process that reused the
// number.
#include <QJsonValue>
#include <QList>
#include <QMutex>

#include <cstdint>
#include <memory>
#include <string>

namespace tw {

class TweakStore;

class BackgroundPriority {
public:
  static constexpr const char* kStoreKey = "bgprio";

  // `store`: where the lowered programs are recorded (nullptr: in memory
  // only).
  explicit BackgroundPriority(std::shared_ptr<TweakStore> store = nullptr);

  // Lowers every running process of the list that is not lowered yet and
  // records what it had first. `keepFirst`: when programs are lowered
  // already, nothing more is done (the preset steps). Returns how many
  // processes were lowered now. Throws when the record cannot be saved
  // (then nothing is lowered).
  int lower(bool keepFirst = false);
  // Puts every recorded priority back (processes that ended, or whose
  // number another process took, are skipped) and forgets the record.
  void restore();
  // Programs are lowered, by this run or by one that ended without
  // restoring them.
  bool active() const;

  // Lower-cased executable names acted on.
  static bool isBackgroundProgram(const std::string& name);
  // Puts back what a stored record lists (the tweak store's revert).
  static void restoreRecord(const QJsonValue& record);

private:
  struct Lowered {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    int previous = 0;
  };
  static QList<Lowered> fromJson_(const QJsonValue& record);
  static QJsonValue toJson_(const QList<Lowered>& lowered);
  static void putBack_(const QList<Lowered>& lowered);
  QList<Lowered> recorded_() const; // m_mutex held

  std::shared_ptr<TweakStore> m_store;
  mutable QMutex m_mutex;
  QList<Lowered> m_lowered;
  bool m_active = false; // switched on in this run, even with nothing to lower
};

} // namespace tw
