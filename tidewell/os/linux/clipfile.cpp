// Clips through FFmpeg's MP4 muxer: the stored H.264 and AAC packets are
// written as they are, their times moved so the clip starts at zero.
#include "tidewell/os/clipfile.h"
#include "tidewell/os/audiocapture.h"
#include "tidewell/os/fileerror.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tw::os {
namespace {

constexpr AVRational kTicks{1, 10'000'000}; // the packets' 100-ns units
constexpr AVRational kVideoBase{1, 90'000};

// A Portuguese reason for an FFmpeg error: the system's error when it is
// one, FFmpeg's own text otherwise.
std::string reasonOf(int err) {
  // Only negated system errno values below 200 go to fileErrorReason; FFmpeg's own tagged codes
  // are far more negative and fall through to av_strerror.
  if (err < 0 && err > -4096 && AVERROR(AVUNERROR(err)) == err && AVUNERROR(err) < 200)
    return fileErrorReason(std::error_code(AVUNERROR(err), std::generic_category()));
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return std::string("falha do FFmpeg: ") + buf;
}

bool setExtradata(AVCodecParameters* par, const std::vector<std::uint8_t>& blob) {
  if (blob.empty())
    return true;
  // The padding is zeroed because FFmpeg's readers may look past the end of extradata. The buffer
  // then belongs to the codec parameters and is freed with the context.
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(blob.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata)
    return false;
  std::memcpy(par->extradata, blob.data(), blob.size());
  par->extradata_size = static_cast<int>(blob.size());
  return true;
}

class Muxer {
public:
  explicit Muxer(const std::string& path) : m_path(path) {}
  // After a failure the output may still be open, so it is closed here before the context and its
  // streams are freed.
  ~Muxer() {
    av_packet_free(&m_pkt);
    if (m_fmt) {
      if (m_fmt->pb)
        avio_closep(&m_fmt->pb);
      avformat_free_context(m_fmt);
    }
  }

  void write(const StreamLayout& layout, PacketSource& packets) {
    if (avformat_alloc_output_context2(&m_fmt, nullptr, "mp4", m_path.c_str()) < 0 || !m_fmt)
      throw std::runtime_error("formato MP4 indisponível");
    m_pkt = av_packet_alloc();
    AVStream* video = avformat_new_stream(m_fmt, nullptr);
    if (!m_pkt || !video)
      throw std::runtime_error("memória insuficiente");
    AVCodecParameters* vp = video->codecpar;
    vp->codec_type = AVMEDIA_TYPE_VIDEO;
    vp->codec_id = AV_CODEC_ID_H264;
    vp->width = layout.width;
    vp->height = layout.height;
    vp->sample_aspect_ratio = AVRational{1, 1};
    vp->bit_rate = static_cast<std::int64_t>(layout.kbps) * 1000;
    vp->color_range = AVCOL_RANGE_MPEG;
    vp->color_space = AVCOL_SPC_BT709;
    vp->color_primaries = AVCOL_PRI_BT709;
    vp->color_trc = AVCOL_TRC_BT709;
    if (!setExtradata(vp, layout.videoConfig))
      throw std::runtime_error("memória insuficiente");
    video->time_base = kVideoBase;
    video->avg_frame_rate = AVRational{60, 1};

    AVStream* audio = nullptr;
    if (layout.audio) {
      audio = avformat_new_stream(m_fmt, nullptr);
      if (!audio)
        throw std::runtime_error("memória insuficiente");
      AVCodecParameters* ap = audio->codecpar;
      ap->codec_type = AVMEDIA_TYPE_AUDIO;
      ap->codec_id = AV_CODEC_ID_AAC;
      ap->sample_rate = kAudioRate;
      av_channel_layout_default(&ap->ch_layout, kAudioChannels);
      ap->frame_size = 1024;
      ap->bit_rate = 128'000;
      if (!setExtradata(ap, layout.audioConfig))
        throw std::runtime_error("memória insuficiente");
      audio->time_base = AVRational{1, kAudioRate};
    }

    int err = avio_open(&m_fmt->pb, m_path.c_str(), AVIO_FLAG_WRITE);
    if (err < 0)
      throw std::runtime_error(reasonOf(err));
    // This is set as soon as the file exists, so any later throw makes writeClipFile remove the
    // partial file.
    created = true;
    err = avformat_write_header(m_fmt, nullptr);
    if (err < 0)
      throw std::runtime_error(reasonOf(err));

    EncodedPacket p;
    std::int64_t origin = -1; // the first picture's time
    std::int64_t lastVideoDts = -1;
    std::uint64_t pictures = 0;
    // Sound that came before the first picture: it may still belong after it.
    std::vector<EncodedPacket> early;
    // At most 512 sound packets are held while no key frame has come; later ones are dropped.
    constexpr std::size_t kMaxEarly = 512;
    while (packets.next(p)) {
      const bool isVideo = p.stream == EncodedPacket::Stream::Video;
      if (!isVideo && !audio)
        continue;
      if (origin < 0) {
        if (!isVideo) {
          if (early.size() < kMaxEarly)
            early.push_back(p);
          continue;
        }
        if (!p.key)
          continue; // a clip opens on a key frame
        // The smaller of pts and dts makes both times of the opening picture zero or more. Sound
        // at origin + 10,000,000 ticks lands at 48000 in the audio time base.
        origin = std::min(p.pts, p.dts);
        for (const EncodedPacket& a : early)
          if (a.pts >= origin)
            writePacket_(audio, a, origin);
        early.clear();
      }
      if (!isVideo) {
        if (p.pts >= origin)
          writePacket_(audio, p, origin);
        continue;
      }
      // Example: a picture 166,667 ticks (one 60th of a second) after origin gets dts 1500 in the
      // 1/90000 base.
      const std::int64_t dts = av_rescale_q(p.dts - origin, kTicks, video->time_base);
      // Pictures whose rescaled dts does not move forward are skipped, because the muxer needs
      // strictly rising video dts.
      if (dts <= lastVideoDts)
        continue; // never two pictures at one time
      lastVideoDts = dts;
      ++pictures;
      writePacket_(video, p, origin);
    }
    // A source with no key frame writes nothing, and this throw also gets the empty file removed.
    if (pictures == 0)
      throw std::runtime_error("nenhum quadro para gravar");
    err = av_write_trailer(m_fmt);
    if (err < 0)
      throw std::runtime_error(reasonOf(err));
    // The file's last bytes reach the disk only here: a full disk shows now.
    err = avio_closep(&m_fmt->pb);
    if (err < 0)
      throw std::runtime_error(reasonOf(err));
  }

  bool created = false; // the file is ours to remove after a failure

private:
  void writePacket_(AVStream* st, const EncodedPacket& p, std::int64_t origin) {
    // The one packet is reused, so its previous buffer is released first.
    av_packet_unref(m_pkt);
    if (av_new_packet(m_pkt, static_cast<int>(p.data.size())) < 0)
      throw std::runtime_error("memória insuficiente");
    std::memcpy(m_pkt->data, p.data.data(), p.data.size());
    m_pkt->stream_index = st->index;
    m_pkt->pts = av_rescale_q(p.pts - origin, kTicks, st->time_base);
    m_pkt->dts = av_rescale_q(p.dts - origin, kTicks, st->time_base);
    m_pkt->duration = av_rescale_q(p.duration, kTicks, st->time_base);
    // Every AAC packet is marked as a key packet; a video packet is marked only when the source
    // marked it.
    if (p.key || p.stream == EncodedPacket::Stream::Audio)
      m_pkt->flags |= AV_PKT_FLAG_KEY;
    const int err = av_interleaved_write_frame(m_fmt, m_pkt);
    if (err < 0)
      throw std::runtime_error(reasonOf(err));
  }

  std::string m_path;
  AVFormatContext* m_fmt = nullptr;
  AVPacket* m_pkt = nullptr;
};

} // namespace

void writeClipFile(const std::string& path, const StreamLayout& layout, PacketSource& packets) {
  // Only FFmpeg errors reach the log, not its warnings or info lines.
  av_log_set_level(AV_LOG_ERROR);
  bool created = false;
  try {
    Muxer muxer(path);
    try {
      muxer.write(layout, packets);
    } catch (...) {
      // The flag is copied before the Muxer goes out of scope. Its destructor closes the file
      // before the outer handler removes it.
      created = muxer.created;
      throw;
    }
  } catch (...) {
    if (created) {
      std::error_code ec;
      // The path's bytes are read as UTF-8 so that names outside ASCII reach the filesystem
      // unchanged.
      std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
    }
    throw;
  }
}

} // namespace tw::os
