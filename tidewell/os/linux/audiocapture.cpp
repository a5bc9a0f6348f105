// Linux: the game's sound through the PulseAudio protocol (PulseAudio
// itself, or PipeWire's server for it). The game's playback streams are
// the sink inputs whose client process is the game; each is recorded by a
// monitor stream of its own (only that input's sound, not the whole
// output) and the streams are mixed. A game without a stream at the start
// is recorded from the default output's monitor. The client library runs
// its own thread; read() only takes what that thread has stored.
#include "tidewell/os/audiocapture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::os {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
// A stream that brought nothing for this long no longer holds the mix back.
constexpr std::int64_t kIdleNs = 200'000'000;
// Sound that arrives this much later than the timeline expects starts it anew.
constexpr std::int64_t kGapNs = 200'000'000;
constexpr std::int64_t kMaxPullNs = 500'000;
// What is kept when nobody reads (10 s).
constexpr std::size_t kMaxBufferedFrames = static_cast<std::size_t>(kAudioRate) * 10;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Source {
  pa_stream* stream = nullptr;
  std::deque<float> samples;      // interleaved L,R not yet read
  std::int64_t lastArrivalNs = 0; // when the newest sample came
  bool ended = false;
  std::uint32_t sinkInput = PA_INVALID_INDEX; // PA_INVALID_INDEX: the default output's monitor
};

class PulseCapture final : public AudioCapture {
public:
  explicit PulseCapture(std::uint32_t pid) : m_pid(pid) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
      throw std::runtime_error("não foi possível iniciar a captura de som");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tidewell");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tidewell");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Tidewell", props);
    pa_proplist_free(props);
    if (!m_context) {
      pa_threaded_mainloop_free(m_loop);
      throw std::runtime_error("não foi possível iniciar a captura de som");
    }
    pa_context_set_state_callback(m_context, &PulseCapture::onContextState, this);
    if (pa_threaded_mainloop_start(m_loop) < 0) {
      pa_context_unref(m_context);
      pa_threaded_mainloop_free(m_loop);
      throw std::runtime_error("não foi possível iniciar a captura de som");
    }
    try {
      setUp_();
    } catch (...) {
      tearDown_();
      throw;
    }
  }

  ~PulseCapture() override { tearDown_(); }

  std::size_t read(std::vector<float>& samples, std::int64_t& firstSampleNs) override {
    std::lock_guard lock(m_mutex);
    const std::int64_t now = nowNs();
    // The mix is as long as the shortest stream that is still delivering:
    // a stream that lags behind is waited for, one that went quiet is not.
    std::size_t frames = 0;
    bool any = false;
    const Source* reference = nullptr;
    for (const auto& s : m_sources) {
      const std::size_t have = s->samples.size() / 2;
      const bool active = !s->ended && now - s->lastArrivalNs < kIdleNs;
      if (!active)
        continue;
      if (!any || have < frames) {
        frames = have;
        reference = s.get();
      }
      any = true;
    }
    if (!any) {
      // Every stream is idle: hand out what they have, the longest decides.
      for (const auto& s : m_sources)
        if (s->samples.size() / 2 > frames) {
          frames = s->samples.size() / 2;
          reference = s.get();
        }
    }
    if (frames == 0 || !reference)
      return 0;
    // The reference's newest sample arrived at lastArrivalNs; the first one
    // handed out now is `buffered` frames older. Arrivals come in bursts, so
    // that estimate jitters: the times handed out follow a steady timeline
    // (one frame = 1/48000 s) that is pulled towards the estimates by at
    // most half a millisecond per read, and jumps forward after a gap (the
    // game's sound stopped for a while, or samples were dropped).
    const std::size_t buffered = reference->samples.size() / 2;
    const std::int64_t estimate =
        reference->lastArrivalNs - static_cast<std::int64_t>(buffered) * kSecondNs / kAudioRate;
    std::int64_t first = estimate;
    if (m_timelineValid && estimate - m_nextNs < kGapNs) {
      const std::int64_t pull = std::clamp<std::int64_t>(estimate - m_nextNs, -kMaxPullNs, kMaxPullNs);
      first = std::max(m_nextNs + pull, m_lastFirstNs + 1);
    }
    m_timelineValid = true;
    m_lastFirstNs = first;
    m_nextNs = first + static_cast<std::int64_t>(frames) * kSecondNs / kAudioRate;
    firstSampleNs = first;

    const std::size_t base = samples.size();
    samples.resize(base + frames * 2, 0.0f);
    float* out = samples.data() + base;
    for (auto& s : m_sources) {
      const std::size_t take = std::min(s->samples.size(), frames * 2);
      for (std::size_t i = 0; i < take; ++i)
        out[i] += s->samples[i];
      s->samples.erase(s->samples.begin(), s->samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
    for (std::size_t i = 0; i < frames * 2; ++i)
      out[i] = std::clamp(out[i], -1.0f, 1.0f);
    return frames;
  }

private:
  static void onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseCapture*>(self)->m_loop, 0);
  }
  static void onStreamState(pa_stream* s, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      std::lock_guard lock(me->m_mutex);
      for (auto& src : me->m_sources)
        if (src->stream == s)
          src->ended = true;
    }
    pa_threaded_mainloop_signal(me->m_loop, 0);
  }
  static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    me->m_timedOut = true;
    pa_threaded_mainloop_signal(me->m_loop, 0);
  }

  struct InputList {
    PulseCapture* me;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inputs; // sink input, sink
    bool done = false;
  };
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* list = static_cast<InputList*>(data);
    if (eol) {
      list->done = true;
      pa_threaded_mainloop_signal(list->me->m_loop, 0);
      return;
    }
    if (!info || !info->proplist)
      return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid && std::to_string(list->me->m_pid) == pid)
      list->inputs.emplace_back(info->index, info->sink);
  }

  struct SinkMonitor {
    PulseCapture* me;
    std::string monitor;
    bool done = false;
  };
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<SinkMonitor*>(data);
    if (eol) {
      q->done = true;
      pa_threaded_mainloop_signal(q->me->m_loop, 0);
      return;
    }
    if (info && info->monitor_source_name)
      q->monitor = info->monitor_source_name;
  }

  static void onRead(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    Source* src = nullptr;
    for (auto& candidate : me->m_sources)
      if (candidate->stream == s)
        src = candidate.get();
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
        return;
      if (src) {
        const std::size_t count = bytes / sizeof(float);
        std::lock_guard lock(me->m_mutex);
        if (data) {
          const auto* f = static_cast<const float*>(data);
          src->samples.insert(src->samples.end(), f, f + count);
        } else {
          src->samples.insert(src->samples.end(), count, 0.0f); // a hole: silence
        }
        if (src->samples.size() > kMaxBufferedFrames * 2)
          src->samples.erase(src->samples.begin(),
                             src->samples.begin() +
                                 static_cast<std::ptrdiff_t>(src->samples.size() - kMaxBufferedFrames * 2));
        src->lastArrivalNs = nowNs();
      }
      pa_stream_drop(s);
    }
  }

  // Waits (with the loop locked) until `done` or the time-out passed.
  template <typename Done> bool waitFor_(Done done) {
    while (!done() && !m_timedOut)
      pa_threaded_mainloop_wait(m_loop);
    return done();
  }

  void setUp_() {
    pa_threaded_mainloop_lock(m_loop);
    struct Unlock {
      pa_threaded_mainloop* loop;
      ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{m_loop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    m_timer = api->time_new(api, nullptr, &PulseCapture::onTimeout, this);
    armTimer_();

    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      throw std::runtime_error(noServerText_());
    const bool ready = waitFor_([&] {
      const pa_context_state_t st = pa_context_get_state(m_context);
      return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
    });
    if (!ready || pa_context_get_state(m_context) != PA_CONTEXT_READY)
      throw std::runtime_error(noServerText_());

    // The game's playback streams.
    armTimer_();
    InputList list{this, {}, false};
    if (pa_operation* op =
            pa_context_get_sink_input_info_list(m_context, &PulseCapture::onSinkInput, &list)) {
      waitFor_([&] { return list.done; });
      pa_operation_unref(op);
    }
    for (const auto& [input, sink] : list.inputs) {
      armTimer_();
      SinkMonitor q{this, {}, false};
      if (pa_operation* op = pa_context_get_sink_info_by_index(m_context, sink, &PulseCapture::onSink, &q)) {
        waitFor_([&] { return q.done; });
        pa_operation_unref(op);
      }
      if (!q.monitor.empty())
        addStream_(q.monitor, input);
    }
    if (m_sources.empty())
      addStream_("@DEFAULT_MONITOR@", PA_INVALID_INDEX);

    // Wait until the streams record (or failed).
    armTimer_();
    waitFor_([&] {
      for (const auto& s : m_sources) {
        const pa_stream_state_t st = pa_stream_get_state(s->stream);
        if (st == PA_STREAM_CREATING || st == PA_STREAM_UNCONNECTED)
          return false;
      }
      return true;
    });
    bool recording = false;
    for (const auto& s : m_sources)
      recording = recording || pa_stream_get_state(s->stream) == PA_STREAM_READY;
    if (!recording)
      throw std::runtime_error("o servidor de som recusou a gravação do áudio do jogo");
    api->time_free(m_timer);
    m_timer = nullptr;

    // Streams the game opens later (or moves to another output) join in;
    // the first one replaces the default output's monitor.
    pa_context_set_subscribe_callback(m_context, &PulseCapture::onServerEvent, this);
    if (pa_operation* op = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
      pa_operation_unref(op);
  }

  // The client thread from here on (with the loop locked).
  static void onServerEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                            void* self) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT || kind == PA_SUBSCRIPTION_EVENT_REMOVE)
      return;
    if (pa_operation* op = pa_context_get_sink_input_info(c, index, &PulseCapture::onLaterSinkInput, self))
      pa_operation_unref(op);
  }

  static void onLaterSinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    if (eol || !info || !info->proplist)
      return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid || std::to_string(me->m_pid) != pid)
      return;
    me->dropEnded_();
    for (const auto& src : me->m_sources)
      if (src->sinkInput == info->index && !src->ended)
        return; // already recorded
    for (const auto& p : me->m_pending)
      if (p.first == info->index)
        return; // being set up
    me->m_pending.emplace_back(info->index, info->sink);
    if (pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &PulseCapture::onLaterSink, self))
      pa_operation_unref(op);
  }

  static void onLaterSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    if (eol || !info)
      return;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keep;
    bool added = false;
    for (const auto& [input, sink] : me->m_pending) {
      if (sink != info->index) {
        keep.emplace_back(input, sink);
        continue;
      }
      if (info->monitor_source_name) {
        me->addStream_(info->monitor_source_name, input);
        added = true;
      }
    }
    me->m_pending = std::move(keep);
    if (!added)
      return;
    // The game has a stream of its own now: the whole output is no longer wanted.
    for (auto& src : me->m_sources)
      if (src->sinkInput == PA_INVALID_INDEX && !src->ended) {
        pa_stream_disconnect(src->stream);
        std::lock_guard lock(me->m_mutex);
        src->ended = true;
      }
  }

  // Forgets streams that ended and whose sound was read.
  void dropEnded_() {
    std::lock_guard lock(m_mutex);
    for (auto it = m_sources.begin(); it != m_sources.end();) {
      if ((*it)->ended && (*it)->samples.empty()) {
        pa_stream_set_read_callback((*it)->stream, nullptr, nullptr);
        pa_stream_set_state_callback((*it)->stream, nullptr, nullptr);
        pa_stream_unref((*it)->stream);
        it = m_sources.erase(it);
      } else {
        ++it;
      }
    }
  }

  void armTimer_() {
    m_timedOut = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval tv {};
    pa_timeval_add(pa_gettimeofday(&tv), 5 * PA_USEC_PER_SEC);
    api->time_restart(m_timer, &tv);
  }

  void addStream_(const std::string& device, std::uint32_t sinkInput) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kAudioRate),
                                      static_cast<std::uint8_t>(kAudioChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* s = pa_stream_new(m_context, "Tidewell replay", &sampleFormat, &map);
    if (!s)
      return;
    auto src = std::make_unique<Source>();
    src->stream = s;
    src->sinkInput = sinkInput;
    src->lastArrivalNs = nowNs();
    {
      std::lock_guard lock(m_mutex);
      m_sources.push_back(std::move(src));
    }
    pa_stream_set_state_callback(s, &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(s, &PulseCapture::onRead, this);
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (sinkInput != PA_INVALID_INDEX) {
      pa_stream_set_monitor_stream(s, sinkInput);
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    // Small fragments: the sound arrives about every 10 ms.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sampleFormat));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_record(s, device.c_str(), &attr, flags) < 0) {
      std::lock_guard lock(m_mutex);
      m_sources.back()->ended = true;
    }
  }

  std::string noServerText_() const {
    return "servidor de som não encontrado (o PulseAudio/PipeWire desta sessão não responde)";
  }

  void tearDown_() {
    if (!m_loop)
      return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_timer) {
      pa_threaded_mainloop_get_api(m_loop)->time_free(m_timer);
      m_timer = nullptr;
    }
    for (auto& s : m_sources) {
      pa_stream_set_read_callback(s->stream, nullptr, nullptr);
      pa_stream_set_state_callback(s->stream, nullptr, nullptr);
      if (pa_stream_get_state(s->stream) == PA_STREAM_READY ||
          pa_stream_get_state(s->stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(s->stream);
      pa_stream_unref(s->stream);
      s->stream = nullptr;
    }
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
  }

  std::uint32_t m_pid;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_time_event* m_timer = nullptr;
  bool m_timedOut = false;
  std::mutex m_mutex; // m_sources' samples, between the client thread and read()
  std::vector<std::unique_ptr<Source>> m_sources;
  // Streams of the game that appeared later, waiting for their output's
  // monitor name: (sink input, sink). Client thread only.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_pending;
  // The timeline of the frames handed out (read() only).
  bool m_timelineValid = false;
  std::int64_t m_nextNs = 0;      // time of the next frame to hand out
  std::int64_t m_lastFirstNs = 0; // firstSampleNs of the last read
};

} // namespace

std::unique_ptr<AudioCapture> openGameAudio(std::uint32_t pid) {
  return std::make_unique<PulseCapture>(pid);
}

} // namespace tw::os
