/*
 * Keeps the replay's encoded packets in chunk files, one per video key frame, with each chunk's
 * index in memory, and hands out readers over a recent range. add runs on the recording thread and
 * appends to the newest chunk. snapshot copies the indexes under the same mutex, and its
 * ChunkReader then reads the files without the lock. The deque and each live reader share
 * ownership of a chunk, and its file is deleted when the last of them lets go.
 */
#include "tidewell/os/replaystore.h"
#include "tidewell/os/fileerror.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tw::os {
namespace fs = std::filesystem;

namespace {

fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Where one packet's bytes lie in its chunk file: the offset from the file's start and the size,
// beside the times and flags the reader hands back.
struct IndexEntry {
  EncodedPacket::Stream stream;
  bool key;
  std::int64_t pts, dts, duration;
  std::uint64_t offset;
  std::uint32_t size;
};

std::FILE* openFile(const fs::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring m(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), m.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

} // namespace

struct ReplayStore::Chunk {
  fs::path path;
  std::int64_t start = 0; // its key frame's time
  std::vector<IndexEntry> index;
  std::uint64_t size = 0;
  std::FILE* out = nullptr; // open while it is the newest chunk

  // Runs once the deque and every reader have dropped the chunk, so a file that a snapshot still
  // reads is never removed under it.
  ~Chunk() {
    if (out)
      std::fclose(out);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

namespace {

// Reads a snapshot's packets from its chunk files, one file at a time.
class ChunkReader final : public PacketSource {
public:
  struct Part {
    std::shared_ptr<const ReplayStore::Chunk> chunk;
    std::vector<IndexEntry> index; // as it was when the snapshot was taken
  };
  explicit ChunkReader(std::vector<Part> parts) : m_parts(std::move(parts)) {}
  ~ChunkReader() override {
    if (m_in)
      std::fclose(m_in);
  }

  // Walks the parts in order. Each chunk file is opened at its first entry and closed once the
  // copied index runs out, and false comes after the last part. Each packet is read with one seek
  // to its offset and one read of its size.
  bool next(EncodedPacket& packet) override {
    while (m_part < m_parts.size()) {
      const Part& part = m_parts[m_part];
      if (m_entry >= part.index.size()) {
        if (m_in)
          std::fclose(m_in);
        m_in = nullptr;
        ++m_part;
        m_entry = 0;
        continue;
      }
      if (!m_in) {
        m_in = openFile(part.chunk->path, "rb");
        if (!m_in)
          throw std::runtime_error("o buffer do replay não pôde ser lido: " +
                                   fileErrorReason(std::error_code(errno, std::generic_category())));
      }
      const IndexEntry& e = part.index[m_entry++];
      packet.stream = e.stream;
      packet.key = e.key;
      packet.pts = e.pts;
      packet.dts = e.dts;
      packet.duration = e.duration;
      packet.data.resize(e.size);
      if (std::fseek(m_in, static_cast<long>(e.offset), SEEK_SET) != 0 ||
          std::fread(packet.data.data(), 1, e.size, m_in) != e.size)
        throw std::runtime_error("o buffer do replay não pôde ser lido");
      return true;
    }
    return false;
  }

private:
  std::vector<Part> m_parts;
  std::size_t m_part = 0;
  std::size_t m_entry = 0;
  std::FILE* m_in = nullptr;
};

} // namespace

ReplayStore::ReplayStore(std::string dir, std::int64_t keep100ns)
    : m_dir(std::move(dir)), m_keep(keep100ns) {}

ReplayStore::~ReplayStore() = default;

void ReplayStore::add(const EncodedPacket& packet) {
  const bool video = packet.stream == EncodedPacket::Stream::Video;
  std::shared_ptr<Chunk> fresh;
  // The new file is opened before the lock is taken. When that fails, the throw leaves the deque
  // and m_nextChunk as they were, so the next key frame tries the same name again.
  if (video && packet.key) {
    fresh = std::make_shared<Chunk>();
    fresh->path = toPath(m_dir) / ("chunk-" + std::to_string(m_nextChunk) + ".bin");
    fresh->start = packet.pts;
    fresh->out = openFile(fresh->path, "wb");
    if (!fresh->out)
      throw std::runtime_error("não foi possível guardar o replay em " + m_dir + ": " +
                               fileErrorReason(std::error_code(errno, std::generic_category())));
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (fresh) {
    ++m_nextChunk;
    if (!m_chunks.empty() && m_chunks.back()->out) {
      std::fclose(m_chunks.back()->out);
      m_chunks.back()->out = nullptr;
    }
    m_chunks.push_back(fresh);
    // The oldest chunk goes once the next one alone reaches back far enough.
    while (m_chunks.size() >= 2 && m_chunks[1]->start <= packet.pts - m_keep) {
      m_bytes -= m_chunks.front()->size;
      m_chunks.pop_front();
    }
  }
  if (m_chunks.empty())
    return; // nothing before the first key frame
  Chunk& chunk = *m_chunks.back();
  if (!chunk.out)
    return; // its file failed earlier; the next key frame opens another
  if (!packet.data.empty() &&
      (std::fwrite(packet.data.data(), 1, packet.data.size(), chunk.out) != packet.data.size() ||
       std::fflush(chunk.out) != 0)) {
    // errno is read before fclose can change it. After this, the chunk's later packets are dropped
    // until the next key frame opens a new chunk.
    const std::error_code ec(errno, std::generic_category());
    std::fclose(chunk.out);
    chunk.out = nullptr;
    throw std::runtime_error("não foi possível guardar o replay em " + m_dir + ": " + fileErrorReason(ec));
  }
  // The offset is the chunk's size before this packet, since its bytes went to the end of the
  // file; each write is flushed so a reader's own handle finds them.
  chunk.index.push_back(IndexEntry{packet.stream, packet.key, packet.pts, packet.dts, packet.duration,
                                   chunk.size, static_cast<std::uint32_t>(packet.data.size())});
  chunk.size += packet.data.size();
  m_bytes += packet.data.size();
  if (video)
    m_newestVideo = std::max(m_newestVideo, packet.pts);
}

bool ReplayStore::empty() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_chunks.empty();
}

std::int64_t ReplayStore::span() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_chunks.empty() ? 0 : m_newestVideo - m_chunks.front()->start;
}

std::uint64_t ReplayStore::bytes() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bytes;
}

std::unique_ptr<PacketSource> ReplayStore::snapshot(std::int64_t span100ns) const {
  std::vector<ChunkReader::Part> parts;
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_chunks.empty()) {
    // With chunks at 0, 2 and 4 s, a newest picture at 5 s and a span of 2 s, from is 3 s, so
    // reading starts at the 2 s chunk. When no chunk starts early enough, first stays 0.
    const std::int64_t from = m_newestVideo - span100ns;
    std::size_t first = 0;
    for (std::size_t i = 0; i < m_chunks.size(); ++i)
      if (m_chunks[i]->start <= from)
        first = i;
    for (std::size_t i = first; i < m_chunks.size(); ++i)
      parts.push_back({m_chunks[i], m_chunks[i]->index});
  }
  return std::make_unique<ChunkReader>(std::move(parts));
}

void ReplayStore::removeLeftovers(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(toPath(dir), ec)) {
    const std::string name = entry.path().filename().string();
    // Longer than 10 means at least one character between "chunk-" and ".bin".
    const bool chunk =
        name.rfind("chunk-", 0) == 0 && name.size() > 10 && name.compare(name.size() - 4, 4, ".bin") == 0;
    if (chunk || name == "segA.mp4" || name == "segB.mp4") {
      // Files that cannot be removed stay. A folder that cannot be listed gives no entries,
      // through ec.
      std::error_code rec;
      fs::remove(entry.path(), rec);
    }
  }
}

} // namespace tw::os
