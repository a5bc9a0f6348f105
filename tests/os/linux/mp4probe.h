#pragma once
// Linux test helper: reads an MP4 back with FFmpeg's own demuxer and
// decoders. Gives the container's duration, the streams it holds, every
// decoded video frame's time and the mean colour of its centre (RGB, after
// the colour conversion the stream is tagged with) and the frame window's
// counter where it shows one (framepalette.h), and the decoded sound's
// rate, channels, RMS level and how much of it is a 1 kHz tone.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "framepalette.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::ostest {

struct ProbedFrame {
  double seconds = 0; // presentation time from the stream's start
  int r = 0, g = 0, b = 0;
  int counter = -1; // the frame window's counter (tenths of a second), when the picture can hold it
};

struct Mp4Probe {
  std::string error; // empty when the whole file was read and decoded
  double durationSecs = -1;
  int videoStreams = 0, audioStreams = 0;
  std::string videoCodec, audioCodec; // "h264", "aac"
  int width = 0, height = 0;
  std::vector<ProbedFrame> frames; // in presentation order
  int sampleRate = 0, channels = 0;
  std::int64_t audioSamples = 0; // per channel
  double audioRms = 0;           // over all channels
  // Mean over 100 ms blocks of the share of each block's power at 1 kHz
  // (1.0 for a clean tone, about 0 for silence or other sounds).
  double toneShare = 0;

  bool ok() const { return error.empty(); }
  // Video span: from the first frame's time to the end of the last one.
  double videoSecs() const {
    if (frames.empty())
      return 0;
    return frames.back().seconds - frames.front().seconds + 1.0 / 60.0;
  }
};

namespace mp4probe_detail {

inline std::string avText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

struct Decoder {
  AVCodecContext* ctx = nullptr;
  ~Decoder() { avcodec_free_context(&ctx); }
};

// Power at `freq` in one block through the Goertzel recurrence, as a share
// of the block's whole power.
inline double toneShareOf(const std::vector<float>& x, double freq, double rate) {
  if (x.empty())
    return 0;
  const double w = 2.0 * M_PI * freq / rate, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += static_cast<double>(v) * v;
  }
  if (energy <= 1e-12)
    return 0;
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2; // |X(f)|^2
  const double n = static_cast<double>(x.size());
  return 2.0 * power / (n * energy);
}

} // namespace mp4probe_detail

inline Mp4Probe probeMp4(const std::string& path) {
  using namespace mp4probe_detail;
  Mp4Probe out;
  AVFormatContext* fmt = nullptr;
  int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    out.error = "open: " + avText(err);
    return out;
  }
  struct CloseFmt {
    AVFormatContext** f;
    ~CloseFmt() { avformat_close_input(f); }
  } closeFmt{&fmt};
  err = avformat_find_stream_info(fmt, nullptr);
  if (err < 0) {
    out.error = "stream info: " + avText(err);
    return out;
  }
  if (fmt->duration != AV_NOPTS_VALUE)
    out.durationSecs = static_cast<double>(fmt->duration) / AV_TIME_BASE;

  int vIndex = -1, aIndex = -1;
  Decoder video, audio;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    Decoder* d = nullptr;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++out.videoStreams;
      out.videoCodec = avcodec_get_name(par->codec_id);
      out.width = par->width;
      out.height = par->height;
      if (vIndex < 0) {
        vIndex = static_cast<int>(i);
        d = &video;
      }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++out.audioStreams;
      out.audioCodec = avcodec_get_name(par->codec_id);
      out.sampleRate = par->sample_rate;
      out.channels = par->ch_layout.nb_channels;
      if (aIndex < 0) {
        aIndex = static_cast<int>(i);
        d = &audio;
      }
    }
    if (!d)
      continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
      out.error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
      return out;
    }
    d->ctx = avcodec_alloc_context3(codec);
    if (!d->ctx || avcodec_parameters_to_context(d->ctx, par) < 0 ||
        avcodec_open2(d->ctx, codec, nullptr) < 0) {
      out.error = "cannot open a decoder";
      return out;
    }
    d->ctx->pkt_timebase = fmt->streams[i]->time_base;
  }

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> rgb;
  double sumSquares = 0;
  std::vector<float> block; // first channel, for the tone share
  double shareSum = 0;
  int shareBlocks = 0;
  std::int64_t firstVideoPts = AV_NOPTS_VALUE;

  auto takeVideo = [&](AVFrame* f) {
    const AVRational tb = fmt->streams[vIndex]->time_base;
    const std::int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    if (firstVideoPts == AV_NOPTS_VALUE)
      firstVideoPts =
          fmt->streams[vIndex]->start_time != AV_NOPTS_VALUE ? fmt->streams[vIndex]->start_time : pts;
    sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                               f->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
      return;
    const int cs = f->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int* k = sws_getCoefficients(cs);
    sws_setColorspaceDetails(sws, k, f->color_range == AVCOL_RANGE_JPEG ? 1 : 0, k, 1, 0, 1 << 16, 1 << 16);
    rgb.resize(static_cast<std::size_t>(f->width) * f->height * 3);
    std::uint8_t* dst[1] = {rgb.data()};
    const int dstStride[1] = {f->width * 3};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    // Mean of the centre half of the picture.
    long long sr = 0, sg = 0, sb = 0, n = 0;
    for (int y = f->height / 4; y < f->height * 3 / 4; ++y)
      for (int x = f->width / 4; x < f->width * 3 / 4; ++x) {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * f->width + x) * 3;
        sr += p[0];
        sg += p[1];
        sb += p[2];
        ++n;
      }
    ProbedFrame pf;
    pf.seconds = static_cast<double>(pts - firstVideoPts) * tb.num / tb.den;
    if (n > 0) {
      pf.r = static_cast<int>(sr / n);
      pf.g = static_cast<int>(sg / n);
      pf.b = static_cast<int>(sb / n);
    }
    if (f->width >= kCounterBits * kCounterBlock && f->height >= kCounterBlock) {
      pf.counter = 0;
      for (int bit = 0; bit < kCounterBits; ++bit) {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(kCounterBlock / 2) * f->width +
                                              bit * kCounterBlock + kCounterBlock / 2) *
                                                 3;
        if (p[0] + p[1] + p[2] > 3 * 128)
          pf.counter |= 1 << bit;
      }
    }
    out.frames.push_back(pf);
  };
  auto takeAudio = [&](AVFrame* f) {
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; ++i) {
      for (int c = 0; c < ch; ++c) {
        float v = 0;
        if (f->format == AV_SAMPLE_FMT_FLTP)
          v = reinterpret_cast<const float*>(f->extended_data[c])[i];
        else if (f->format == AV_SAMPLE_FMT_FLT)
          v = reinterpret_cast<const float*>(f->extended_data[0])[i * ch + c];
        sumSquares += static_cast<double>(v) * v;
        if (c == 0)
          block.push_back(v);
      }
      if (block.size() == static_cast<std::size_t>(f->sample_rate / 10)) {
        shareSum += toneShareOf(block, 1000.0, f->sample_rate);
        ++shareBlocks;
        block.clear();
      }
    }
    out.audioSamples += f->nb_samples;
  };
  auto receive = [&](Decoder& d, bool isVideo) {
    while (avcodec_receive_frame(d.ctx, frame) == 0) {
      if (isVideo)
        takeVideo(frame);
      else
        takeAudio(frame);
      av_frame_unref(frame);
    }
  };

  while ((err = av_read_frame(fmt, pkt)) >= 0) {
    Decoder* d = pkt->stream_index == vIndex ? &video : pkt->stream_index == aIndex ? &audio : nullptr;
    if (d && d->ctx) {
      const int sent = avcodec_send_packet(d->ctx, pkt);
      if (sent < 0 && out.error.empty())
        out.error = "decode: " + avText(sent);
      receive(*d, d == &video);
    }
    av_packet_unref(pkt);
  }
  if (err != AVERROR_EOF && out.error.empty())
    out.error = "read: " + avText(err);
  for (Decoder* d : {&video, &audio})
    if (d->ctx) {
      avcodec_send_packet(d->ctx, nullptr);
      receive(*d, d == &video);
    }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);

  if (out.audioSamples > 0 && out.channels > 0)
    out.audioRms = std::sqrt(sumSquares / (static_cast<double>(out.audioSamples) * out.channels));
  if (shareBlocks > 0)
    out.toneShare = shareSum / shareBlocks;
  return out;
}

} // namespace tw::ostest
