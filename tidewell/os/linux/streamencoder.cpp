// The replay buffer's encoder through FFmpeg: libx264 for the picture (BGRA
// converted to yuv420p by libswscale), FFmpeg's own AAC encoder for the
// sound. The packets go to the sink with times in 100-ns units; the
// configuration blobs are FFmpeg's extradata (H.264 parameter sets in
// Annex B form, the AAC AudioSpecificConfig).
#include "tidewell/os/streamencoder.h"
#include "tidewell/os/audiocapture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tw::os {
namespace {

constexpr int kFps = 60;
constexpr std::int64_t kTicksPerSecond = 10'000'000; // 100-ns units
constexpr int kAudioKbps = 128;
// Audio that arrives this far (in frames) off the running sample count is
// treated as a gap (filled with silence) or an overlap (dropped); closer
// than that it is appended as it comes, so clock jitter never cuts sound.
constexpr std::int64_t kAudioSlack = kAudioRate / 20;
// A gap longer than ten minutes is a broken clock, not silence: the sound
// restarts at its own time instead.
constexpr std::int64_t kMaxSilenceFill = std::int64_t(kAudioRate) * 600;

std::string avError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

class FfmpegStreamEncoder final : public StreamEncoder {
public:
  FfmpegStreamEncoder(const EncoderFormat& format, PacketSink sink) : m_sink(std::move(sink)) {
    try {
      open_(format);
    } catch (...) {
      release_();
      throw;
    }
  }

  // Packets still inside the encoders are dropped: finish() hands them out.
  ~FfmpegStreamEncoder() override { release_(); }

  void writeVideo(const CapturedFrame& frame, std::int64_t pts100ns) override {
    if (m_finished)
      throw std::runtime_error("codificador já finalizado");
    if (!frame.data || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4)
      throw std::runtime_error("quadro de vídeo inválido");
    const double exact = static_cast<double>(pts100ns) * kFps / kTicksPerSecond;
    std::int64_t pts =
        av_rescale_q(pts100ns, AVRational{1, static_cast<int>(kTicksPerSecond)}, m_venc->time_base);
    if (pts <= m_lastVideoPts) {
      // Two frames in one tick: move this one to the next tick unless that
      // runs more than a frame ahead of its real time (then it is dropped).
      if (static_cast<double>(m_lastVideoPts + 1) > exact + 1.0)
        return;
      pts = m_lastVideoPts + 1;
    }

    if (!m_sws || frame.width != m_swsWidth || frame.height != m_swsHeight) {
      sws_freeContext(m_sws);
      m_sws = sws_getContext(frame.width, frame.height, AV_PIX_FMT_BGRA, m_venc->width, m_venc->height,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!m_sws)
        throw std::runtime_error("conversão de cores indisponível");
      // Full-range RGB in, limited-range BT.709 out, as the stream is tagged.
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(m_sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
      m_swsWidth = frame.width;
      m_swsHeight = frame.height;
    }

    int err = av_frame_make_writable(m_vframe);
    if (err < 0)
      throw std::runtime_error("falha ao preparar o quadro de vídeo: " + avError(err));
    const std::uint8_t* src[1] = {frame.data};
    const int srcStride[1] = {frame.stride};
    sws_scale(m_sws, src, srcStride, 0, frame.height, m_vframe->data, m_vframe->linesize);
    m_vframe->pts = pts;
    m_lastVideoPts = pts;
    err = avcodec_send_frame(m_venc, m_vframe);
    if (err < 0)
      throw std::runtime_error("falha ao codificar o vídeo: " + avError(err));
    drain_(m_venc);
  }

  void writeAudio(const float* samples, std::size_t frames, std::int64_t pts100ns) override {
    if (!m_aenc || m_finished || !samples || frames == 0)
      return;
    std::int64_t at = av_rescale(pts100ns, kAudioRate, kTicksPerSecond);
    std::size_t skip = 0;
    if (at < 0) { // sound from before the recording's start
      skip = static_cast<std::size_t>(-at);
      if (skip >= frames)
        return;
      at = 0;
    }
    if (m_pendingStart < 0) {
      m_pendingStart = at;
    } else {
      const std::int64_t end = m_pendingStart + static_cast<std::int64_t>(m_pending.size() / kAudioChannels);
      if (at > end + kAudioSlack) {
        if (at - end <= kMaxSilenceFill) {
          // A silent stretch (a sound server stops sending while nothing
          // plays): silence keeps the track continuous, so players stay in
          // sync. Added a chunk at a time, so a long one costs no memory.
          std::int64_t gap = at - end;
          while (gap > 0) {
            const std::int64_t chunk = std::min<std::int64_t>(gap, std::int64_t(m_frameSize) * 16);
            m_pending.insert(m_pending.end(), static_cast<std::size_t>(chunk) * kAudioChannels, 0.0f);
            encodePending_(false);
            gap -= chunk;
          }
        } else {
          encodePending_(true); // flush what is there; the sound resumes at its own time
          m_pendingStart = at;
        }
      } else if (at < end - kAudioSlack) {
        const std::size_t overlap = static_cast<std::size_t>(end - at);
        skip += overlap;
        if (skip >= frames)
          return;
      }
    }
    m_pending.insert(m_pending.end(), samples + skip * kAudioChannels, samples + frames * kAudioChannels);
    encodePending_(false);
  }

  bool hasAudio() const override { return m_aenc != nullptr; }

  const StreamLayout& layout() const override { return m_layout; }

  void finish() override {
    if (m_finished)
      return;
    m_finished = true;
    if (m_aenc) {
      encodePending_(true);
      sendAndDrain_(m_aenc, nullptr);
    }
    sendAndDrain_(m_venc, nullptr);
  }

private:
  void open_(const EncoderFormat& format) {
    quietLibraries();
    if (format.width <= 0 || format.height <= 0 || format.width % 2 || format.height % 2)
      throw std::runtime_error("tamanho de vídeo inválido para H.264");
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264)
      throw std::runtime_error("codificador H.264 indisponível");

    m_pkt = av_packet_alloc();
    if (!m_pkt)
      throw std::runtime_error("memória insuficiente para o codificador");

    // Video.
    m_venc = avcodec_alloc_context3(h264);
    if (!m_venc)
      throw std::runtime_error("memória insuficiente para o codificador");
    m_venc->width = format.width;
    m_venc->height = format.height;
    m_venc->pix_fmt = AV_PIX_FMT_YUV420P;
    m_venc->time_base = AVRational{1, kFps};
    m_venc->framerate = AVRational{kFps, 1};
    m_venc->sample_aspect_ratio = AVRational{1, 1};
    m_venc->bit_rate = static_cast<std::int64_t>(std::max(format.kbps, 1)) * 1000;
    m_venc->gop_size = 2 * kFps;
    m_venc->color_range = AVCOL_RANGE_MPEG;
    m_venc->colorspace = AVCOL_SPC_BT709;
    m_venc->color_primaries = AVCOL_PRI_BT709;
    m_venc->color_trc = AVCOL_TRC_BT709;
    // Parameter sets once, in the extradata, as MP4 keeps them.
    m_venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(m_venc->priv_data, "preset", "ultrafast", 0);
    av_opt_set(m_venc->priv_data, "tune", "zerolatency", 0);
    int err = avcodec_open2(m_venc, h264, nullptr);
    if (err < 0)
      throw std::runtime_error("não foi possível abrir o codificador H.264: " + avError(err));
    m_layout.width = format.width;
    m_layout.height = format.height;
    m_layout.kbps = format.kbps;
    m_layout.videoConfig.assign(m_venc->extradata, m_venc->extradata + std::max(0, m_venc->extradata_size));

    m_vframe = av_frame_alloc();
    if (!m_vframe)
      throw std::runtime_error("memória insuficiente para o codificador");
    m_vframe->format = AV_PIX_FMT_YUV420P;
    m_vframe->width = format.width;
    m_vframe->height = format.height;
    m_vframe->color_range = AVCOL_RANGE_MPEG;
    m_vframe->colorspace = AVCOL_SPC_BT709;
    m_vframe->color_primaries = AVCOL_PRI_BT709;
    m_vframe->color_trc = AVCOL_TRC_BT709;
    err = av_frame_get_buffer(m_vframe, 0);
    if (err < 0)
      throw std::runtime_error("memória insuficiente para o codificador");

    // Sound, when asked for; the recording goes on without it when it fails.
    if (format.audio && !openAudio_())
      releaseAudio_();
    m_layout.audio = m_aenc != nullptr;
    if (m_aenc)
      m_layout.audioConfig.assign(m_aenc->extradata, m_aenc->extradata + std::max(0, m_aenc->extradata_size));
  }

  // The AAC encoder and its frame; the stream is added only once they work.
  bool openAudio_() {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac)
      return false;
    m_aenc = avcodec_alloc_context3(aac);
    if (!m_aenc)
      return false;
    m_aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_aenc->sample_rate = kAudioRate;
    av_channel_layout_default(&m_aenc->ch_layout, kAudioChannels);
    m_aenc->bit_rate = kAudioKbps * 1000;
    m_aenc->time_base = AVRational{1, kAudioRate};
    m_aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(m_aenc, aac, nullptr) < 0)
      return false;
    m_frameSize = m_aenc->frame_size > 0 ? m_aenc->frame_size : 1024;
    m_aframe = av_frame_alloc();
    if (!m_aframe)
      return false;
    m_aframe->format = AV_SAMPLE_FMT_FLTP;
    m_aframe->nb_samples = m_frameSize;
    m_aframe->sample_rate = kAudioRate;
    if (av_channel_layout_copy(&m_aframe->ch_layout, &m_aenc->ch_layout) < 0 ||
        av_frame_get_buffer(m_aframe, 0) < 0)
      return false;
    return true;
  }

  void releaseAudio_() {
    avcodec_free_context(&m_aenc);
    av_frame_free(&m_aframe);
  }

  // Encodes whole encoder frames of the pending sound; with `all`, also the
  // remainder (shorter, or padded with silence when the encoder needs whole
  // frames).
  void encodePending_(bool all) {
    const std::size_t perFrame = static_cast<std::size_t>(m_frameSize) * kAudioChannels;
    std::size_t used = 0;
    while (m_pending.size() - used >= perFrame || (all && m_pending.size() > used)) {
      const std::size_t avail = (m_pending.size() - used) / kAudioChannels;
      int n = static_cast<int>(std::min<std::size_t>(avail, static_cast<std::size_t>(m_frameSize)));
      int err = av_frame_make_writable(m_aframe);
      if (err < 0)
        throw std::runtime_error("falha ao preparar o áudio: " + avError(err));
      const bool smallLast = m_aenc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
      m_aframe->nb_samples = (n < m_frameSize && smallLast) ? n : m_frameSize;
      auto* left = reinterpret_cast<float*>(m_aframe->data[0]);
      auto* right = reinterpret_cast<float*>(m_aframe->data[1]);
      const float* in = m_pending.data() + used;
      for (int i = 0; i < m_aframe->nb_samples; ++i) {
        left[i] = i < n ? in[2 * i] : 0.0f;
        right[i] = i < n ? in[2 * i + 1] : 0.0f;
      }
      m_aframe->pts = m_pendingStart;
      used += static_cast<std::size_t>(n) * kAudioChannels;
      m_pendingStart += n;
      sendAndDrain_(m_aenc, m_aframe);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (all)
      m_pending.clear();
  }

  void sendAndDrain_(AVCodecContext* enc, AVFrame* frame) {
    const int err = avcodec_send_frame(enc, frame);
    if (err < 0 && !(frame == nullptr && err == AVERROR_EOF))
      throw std::runtime_error(
          std::string(enc == m_venc ? "falha ao codificar o vídeo: " : "falha ao codificar o áudio: ") +
          avError(err));
    drain_(enc);
  }

  // Every packet the encoder has ready goes to the sink.
  void drain_(AVCodecContext* enc) {
    for (;;) {
      int err = avcodec_receive_packet(enc, m_pkt);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return;
      if (err < 0)
        throw std::runtime_error(
            std::string(enc == m_venc ? "falha ao codificar o vídeo: " : "falha ao codificar o áudio: ") +
            avError(err));
      const bool video = enc == m_venc;
      if (video && m_pkt->duration == 0)
        m_pkt->duration = 1;
      const AVRational ticks{1, static_cast<int>(kTicksPerSecond)};
      EncodedPacket out;
      out.stream = video ? EncodedPacket::Stream::Video : EncodedPacket::Stream::Audio;
      out.key = video && (m_pkt->flags & AV_PKT_FLAG_KEY);
      out.pts = av_rescale_q(m_pkt->pts, enc->time_base, ticks);
      out.dts = m_pkt->dts == AV_NOPTS_VALUE ? out.pts : av_rescale_q(m_pkt->dts, enc->time_base, ticks);
      out.duration = av_rescale_q(m_pkt->duration, enc->time_base, ticks);
      out.data.assign(m_pkt->data, m_pkt->data + m_pkt->size);
      av_packet_unref(m_pkt);
      m_sink(std::move(out));
    }
  }

  void release_() {
    sws_freeContext(m_sws);
    m_sws = nullptr;
    av_frame_free(&m_vframe);
    av_frame_free(&m_aframe);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_venc);
    avcodec_free_context(&m_aenc);
  }

  PacketSink m_sink;
  StreamLayout m_layout;
  AVCodecContext* m_venc = nullptr;
  AVCodecContext* m_aenc = nullptr;
  SwsContext* m_sws = nullptr;
  int m_swsWidth = 0, m_swsHeight = 0; // the source size m_sws converts from
  AVFrame* m_vframe = nullptr;
  AVFrame* m_aframe = nullptr;
  AVPacket* m_pkt = nullptr;
  std::int64_t m_lastVideoPts = -1;
  int m_frameSize = 1024;
  std::vector<float> m_pending;     // interleaved, not yet encoded
  std::int64_t m_pendingStart = -1; // its first frame's time in samples
  bool m_finished = false;
};

} // namespace

std::unique_ptr<StreamEncoder> openStreamEncoder(const EncoderFormat& format, PacketSink sink) {
  return std::make_unique<FfmpegStreamEncoder>(format, std::move(sink));
}

std::optional<std::string> streamEncoderUnavailableReason() {
  if (!av_guess_format("mp4", nullptr, nullptr))
    return std::string("gravação em MP4 indisponível no FFmpeg deste sistema");
  if (!avcodec_find_encoder_by_name("libx264"))
    return std::string("codificador H.264 (libx264) indisponível no FFmpeg deste sistema");
  if (!avcodec_find_encoder_by_name("aac"))
    return std::string("codificador AAC indisponível no FFmpeg deste sistema");
  return std::nullopt;
}

} // namespace tw::os
