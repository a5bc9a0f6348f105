// The replay buffer's rolling store on real files: what it keeps while
// packets keep coming, what a snapshot reads while recording goes on and
// chunks are dropped, and a folder that cannot be written.
#include "harness.h"

#include "tidewell/os/replaystore.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace tw::ostest;
using tw::os::EncodedPacket;
using tw::os::ReplayStore;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kFrame = kSecond / 60;

// A folder of the test's own, removed afterwards.
struct Folder {
  fs::path path;
  Folder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("tw-store-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::size_t chunkFiles() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(path))
      n += e.path().extension() == ".bin";
    return n;
  }
};

// Frame n of a stream with a key frame every 2 s and a sound packet beside
// each frame; each packet's bytes say what it is.
EncodedPacket videoPacket(std::int64_t n) {
  EncodedPacket p;
  p.stream = EncodedPacket::Stream::Video;
  p.key = n % 120 == 0;
  p.pts = p.dts = n * kFrame;
  p.duration = kFrame;
  const std::string text = "v" + std::to_string(n);
  p.data.assign(text.begin(), text.end());
  return p;
}

EncodedPacket audioPacket(std::int64_t n) {
  EncodedPacket p;
  p.stream = EncodedPacket::Stream::Audio;
  p.pts = p.dts = n * kFrame;
  p.duration = kFrame;
  const std::string text = "a" + std::to_string(n);
  p.data.assign(text.begin(), text.end());
  return p;
}

void addFrames(ReplayStore& store, std::int64_t from, std::int64_t to) {
  for (std::int64_t n = from; n < to; ++n) {
    store.add(audioPacket(n));
    store.add(videoPacket(n));
  }
}

struct Read {
  std::vector<std::int64_t> video; // frame numbers, in order
  std::size_t audio = 0;
  bool bytesMatch = true;
};

Read readAll(tw::os::PacketSource& source) {
  Read r;
  EncodedPacket p;
  while (source.next(p)) {
    const std::string text(p.data.begin(), p.data.end());
    const std::int64_t n = p.pts / kFrame;
    if (p.stream == EncodedPacket::Stream::Video) {
      r.video.push_back(n);
      r.bytesMatch = r.bytesMatch && text == "v" + std::to_string(n) && p.key == (n % 120 == 0);
    } else {
      ++r.audio;
      r.bytesMatch = r.bytesMatch && text == "a" + std::to_string(n);
    }
  }
  return r;
}

void checkRun(const Read& r, std::int64_t first, std::int64_t last) {
  CHECK(r.bytesMatch);
  if (r.video.empty() || r.video.front() != first || r.video.back() != last)
    throw Failure{"frames " +
                  (r.video.empty()
                       ? std::string("none")
                       : std::to_string(r.video.front()) + ".." + std::to_string(r.video.back())) +
                  ", expected " + std::to_string(first) + ".." + std::to_string(last)};
  for (std::size_t i = 1; i < r.video.size(); ++i)
    CHECK_EQ(r.video[i], r.video[i - 1] + 1);
}

} // namespace

TEST_CASE("the store keeps at least its span from a key frame, drops whole chunks, and a snapshot "
          "starts at the key frame at or before its span") {
  Folder dir;
  ReplayStore store(dir.str(), 10 * kSecond);
  CHECK(store.empty());
  CHECK(!readAll(*store.snapshot(10 * kSecond)).video.size());
  // Sound and pictures before the first key frame are not kept.
  store.add(audioPacket(-1));
  CHECK(store.empty());

  // 25 s in chunks of 2 s: at least 10 s kept, less than two chunks more.
  addFrames(store, 0, 25 * 60);
  const std::int64_t newest = 25 * 60 - 1;
  CHECK(store.span() >= 10 * kSecond);
  CHECK(store.span() < 14 * kSecond);
  CHECK(dir.chunkFiles() <= 7);
  // The last 10 s: from the key frame at 14 s (the last one at or before 14.98 s).
  checkRun(readAll(*store.snapshot(10 * kSecond)), 14 * 60, newest);
  // A shorter span: from the key frame at 18 s (the last one at or before 19.98 s).
  checkRun(readAll(*store.snapshot(5 * kSecond)), 18 * 60, newest);
  // More than is kept: from the oldest key frame.
  const Read all = readAll(*store.snapshot(100 * kSecond));
  CHECK(all.video.front() % 120 == 0);
  CHECK(all.video.front() <= 14 * 60);
  // The sound beside each kept frame (that of the first came before its key
  // frame, in the chunk before).
  CHECK_EQ(all.audio, all.video.size() - 1);
}

TEST_CASE("a snapshot reads what it was given while recording goes on and its chunks are dropped") {
  Folder dir;
  auto store = std::make_unique<ReplayStore>(dir.str(), 4 * kSecond);
  addFrames(*store, 0, 6 * 60);
  auto first = store->snapshot(4 * kSecond);
  // Two more snapshots' worth of recording, and the store itself gone: the
  // chunks the snapshot reads stay until it is done.
  addFrames(*store, 6 * 60, 20 * 60);
  auto second = store->snapshot(4 * kSecond);
  store.reset();
  checkRun(readAll(*first), 0, 6 * 60 - 1);
  checkRun(readAll(*second), 14 * 60, 20 * 60 - 1);
  first.reset();
  second.reset();
  CHECK_EQ(dir.chunkFiles(), std::size_t(0));
}

TEST_CASE("a folder that cannot be written fails the add with the reason, keeping what was stored; "
          "leftovers of an earlier run are removed") {
  Folder dir;
  const fs::path storeDir = dir.path / "store";
  fs::create_directories(storeDir);
  {
    std::ofstream(storeDir / "chunk-7.bin") << "old";
    std::ofstream(storeDir / "segA.mp4") << "old";
    std::ofstream(storeDir / "keep.txt") << "not ours";
  }
  ReplayStore::removeLeftovers(storeDir.string());
  CHECK(!fs::exists(storeDir / "chunk-7.bin"));
  CHECK(!fs::exists(storeDir / "segA.mp4"));
  CHECK(fs::exists(storeDir / "keep.txt"));

  ReplayStore store(storeDir.string(), 4 * kSecond);
  addFrames(store, 0, 3 * 60);
  // The folder goes away under the store: the next chunk cannot be opened.
  // (Windows keeps a folder that holds an open file: nothing to see there.)
  std::error_code ec;
  fs::remove_all(storeDir, ec);
  if (fs::exists(storeDir))
    return;
  std::string error;
  try {
    addFrames(store, 3 * 60, 5 * 60);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  CHECK_EQ(error, "não foi possível guardar o replay em " + storeDir.string() + ": a pasta não existe");
  CHECK(!store.empty());
}

TEST_MAIN()
