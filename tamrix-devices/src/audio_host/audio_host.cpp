/*
 * Runs the sound card side of a radio on this computer. Each device is opened on an engine thread
 * of its own, which reports its sample ring or an error and then blocks until told to stop. The
 * start opens the output first and gives up if that fails, while a microphone that fails only
 * leaves a note in the handle. Two pumps then move samples: one takes the radio's blocks to the
 * taps and the output ring, the other empties the microphone ring on a timer. They share the stop
 * token and the transmit flag, and each swaps its device while running when a name arrives on its
 * switch queue.
 */
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/devices/audio_host.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::devices {
namespace {

// Uses up the report, so a thread body calls it once and returns straight after. The result of the
// send is dropped because a receiver that has gone leaves nobody to tell.
template <class End>
void fail(audio::EngineReport<End>& report, std::string text) {
  (void)std::move(report).send(Result<End, std::string>(Err{std::move(text)}));
}

// The engine constructor reports no failure; anything it throws is one.
std::unique_ptr<audio::AudioEngine> try_make_engine(const audio::HostPtr& host, std::string& error) {
  // An exception becomes text here so that the body can send it through its report like any other
  // start failure.
  try {
    return audio::make_engine(host);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // Null always comes with `error` assigned. Callers test the pointer and not the text, since
  // what() may be an empty string.
  return nullptr;
}

std::string label(const DeviceName& name) { return name ? *name : std::string("(default)"); }

// Maps each way an engine thread can fail to start onto this module's error. On success the ring
// and its control pass through untouched.
template <class End>
Result<audio::EngineThread<End>, AudioHostError> as_error(Result<audio::EngineThread<End>, audio::EngineThreadError> r,
                                                          const char* which) {
  using C = AudioHostError::Code;
  if (r) return std::move(r).value();
  auto e = std::move(r).error();
  switch (e.kind) {
    case audio::EngineThreadError::Kind::Failed: return Err{AudioHostError::engine(std::move(e.text))};
    case audio::EngineThreadError::Kind::Exited: return Err{AudioHostError{.code = C::ThreadExited, .which = which}};
    case audio::EngineThreadError::Kind::SpawnFailed:
      return Err{AudioHostError{.code = C::SpawnLocal, .which = which, .detail = std::move(e.text)}};
  }
  // Reached only for a kind outside the enumerators; the text is passed on as an engine error.
  return Err{AudioHostError::engine(std::move(e.text))};
}

// Lets a thread go and waits for its device to be free again.
runtime::Task<void> release(audio::EngineThreadControl control, const char* which) {
  // The control is a by-value parameter, so it lives in this coroutine until the wait is over. A
  // wait that runs out is logged and nothing more: the caller carries on with the old thread
  // possibly still running.
  auto wait = control.stop_and_wait(kReleaseWait);
  if (!co_await std::move(wait))
    TAMRIX_WARN(kAudioHostTarget, "local audio: the old {} thread still holds its device", which);
}

}  // namespace

// An engine error carries its whole text in `detail`, so that case leaves the switch and returns
// it bare; the others put it, or the thread's name, into a sentence.
std::string AudioHostError::message() const {
  switch (code) {
    case Code::Engine: break;
    case Code::ThreadExited: return fmt::format("local {} thread exited before producing", which);
    case Code::SpawnLocal: return fmt::format("spawn local {} thread: {}", which, detail);
    case Code::SpawnTraditional: return fmt::format("spawn traditional audio thread: {}", detail);
  }
  return detail;
}

// Body of the microphone thread. The engine is a local, so it exists exactly as long as this
// function runs; that is why the body blocks at the end instead of returning once the ring is
// handed over. Without a device name the engine keeps its own choice of input.
void mic_thread_body(audio::EngineStopReceiver stop, DeviceName device, audio::EngineReport<audio::SampleReader> report,
                     audio::HostPtr host) {
  std::string error;
  auto engine = try_make_engine(host, error);
  if (!engine) return fail(report, std::move(error));
  if (device) {
    if (auto r = engine->set_input_device(*device); !r) return fail(report, std::move(r).error());
  }
  auto ring = engine->start_input(48'000, 1);
  // Read before the next line moves the ring away; afterwards it could no longer be asked.
  const bool ok = ring.ok();
  // A failed start has just been sent as the error, and a failed send means nobody took the ring.
  // In both cases there is nothing to keep the engine for, so the thread ends at once.
  if (!std::move(report).send(std::move(ring)) || !ok) return;
  (void)stop.blocking_recv();
}

// The output counterpart of the microphone body, with the same lifetime rule: the engine stays
// alive only while this function blocks on `stop`. It asks for two channels, which is the
// interleaved layout that deliver_output_block relies on.
void audio_output_thread_body(audio::EngineStopReceiver stop, DeviceName device,
                              std::shared_ptr<audio::Sidetone> sidetone,
                              audio::EngineReport<audio::SampleWriter> report, audio::HostPtr host) {
  std::string error;
  auto engine = try_make_engine(host, error);
  if (!engine) return fail(report, std::move(error));
  if (device) {
    if (auto r = engine->set_output_device(*device); !r) return fail(report, std::move(r).error());
  }
  auto ring = engine->start_output(48'000, 2, std::move(sidetone), false);
  const bool ok = ring.ok();
  if (!std::move(report).send(std::move(ring)) || !ok) return;
  (void)stop.blocking_recv();
}

// Resumes once the thread has reported its ring or an error, or could not be started. The closure
// owns its copies of the device name and the host because the thread goes on running after this
// coroutine has returned.
runtime::Task<Result<MicThreadHandle, AudioHostError>> spawn_local_mic_thread(DeviceName device, audio::HostPtr host) {
  audio::EngineThreadBody<audio::SampleReader> body = [device = std::move(device), host = std::move(host)](
                                                          audio::EngineStopReceiver stop,
                                                          audio::EngineReport<audio::SampleReader> report) {
    mic_thread_body(std::move(stop), device, std::move(report), host);
  };
  auto spawn = audio::spawn_engine_thread<audio::SampleReader>("local-radio-mic", std::move(body));
  auto started = co_await std::move(spawn);
  co_return as_error(std::move(started), "mic");
}

runtime::Task<Result<OutputThreadHandle, AudioHostError>> spawn_local_audio_thread(DeviceName device,
                                                                                  audio::HostPtr host) {
  audio::EngineThreadBody<audio::SampleWriter> body = [device = std::move(device), host = std::move(host)](
                                                          audio::EngineStopReceiver stop,
                                                          audio::EngineReport<audio::SampleWriter> report) {
    // The null argument is the sidetone: this path passes none.
    audio_output_thread_body(std::move(stop), device, nullptr, std::move(report), host);
  };
  auto spawn = audio::spawn_engine_thread<audio::SampleWriter>("local-radio-audio", std::move(body));
  auto started = co_await std::move(spawn);
  co_return as_error(std::move(started), "audio");
}

// Hands one interleaved stereo block to every interested tap, then to the output ring. Neither
// step waits: what a tap or the ring has no room for is lost, so a slow listener cannot hold up
// the radio's audio.
void deliver_output_block(AudioBlock block, std::span<const AudioTap> taps, bool ptt, audio::SampleWriter& ring,
                          audio::SampleBufferPool* pool) {
  for (const AudioTap& tap : taps) {
    // A tap without a `wanted` flag counts as not wanted. Testing this first spares the copy below
    // for taps nobody listens to.
    if (!tap.sender.valid() || !tap.wanted || !tap.wanted->load(std::memory_order_relaxed)) continue;
    // While transmitting, receive-only taps are skipped; the others and the output ring still get
    // the block.
    if (ptt && tap.receive_only) continue;
    AudioBlock left;
    // Left samples sit at the even indices. Six samples give (6 + 1) / 2 = 3 entries from indices
    // 0, 2 and 4; an odd length of five also gives 3, so the reserve always fits the loop.
    left.reserve((block.size() + 1) / 2);
    for (std::size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
    (void)tap.sender.try_send(std::move(left));  // a full or closed tap loses this copy
  }
  // A ring that tests false takes nothing, and the whole block is then counted as dropped.
  const std::size_t pushed = ring ? ring.push(std::span<const float>(block)) : 0;
  if (pushed < block.size())
    TAMRIX_TRACE(kAudioHostTarget, "local audio: output ring full, dropped {} samples", block.size() - pushed);
  // Must stay last: the block is moved away here, while the taps hold copies of their own.
  if (pool) pool->put(std::move(block));
}

// Moves at most one scratch buffer of microphone samples per call. The transmit flag goes along
// with them, so the gating is left to the writer.
void input_pump_tick(audio::SampleReader& ring, std::span<float> scratch, audio::HeadlessMicWriter& mic_buffer,
                     bool ptt) {
  const std::size_t n = ring ? ring.pop(scratch) : 0;
  // Only the first n entries are fresh; the rest of the scratch still holds samples from earlier
  // ticks. With n at 0 the call is made with an empty span.
  mic_buffer.push_gated(scratch.first(n), ptt);
}

// Owns the output ring, its thread control and the taps for its whole life. It ends on the stop
// token, when the radio closes its block queue, or when no source is left to wait for.
runtime::Task<void> local_audio_output_pump(OutputPump p) {
  for (;;) {
    // The positions here are the indices tested below: 0 stop, 1 device switch, 2 audio block.
    // or_closed turns the end of the block queue into an empty optional, so that it can be told
    // apart from a block.
    auto wait = runtime::select(p.stop, p.switches, runtime::or_closed(p.blocks));
    auto r = co_await std::move(wait);
    if (r.index() == 0 || r.all_closed()) break;
    if (r.index() == 1) {
      DeviceName name = std::move(r.get<1>());
      auto spawn = spawn_local_audio_thread(name, p.host);
      // No blocks are taken while the new device opens, so they wait in the radio's queue until
      // the loop comes round again.
      auto opened = co_await std::move(spawn);
      if (!opened) {
        TAMRIX_WARN(kAudioHostTarget, "local audio: can't open output {} ({}) — staying on the current device",
                    label(name), opened.error().message());
        // Nothing in `p` has been touched yet, so the current device simply plays on.
        continue;
      }
      // The new ring is in place before the old thread is told to stop. Opening first and
      // releasing second is what allows the failure branch above to keep the old device.
      OutputThreadHandle old = std::exchange(p.output, std::move(opened).value());
      auto gone = release(std::move(old.control), "output");
      co_await std::move(gone);
      TAMRIX_INFO(kAudioHostTarget, "local audio: switched output to {}", label(name));
      continue;
    }
    std::optional<AudioBlock> block = std::move(r.get<2>());
    if (!block) break;  // the radio closed its audio queue
    // A missing flag means not transmitting. A relaxed load is enough because the flag guards no
    // other data.
    deliver_output_block(std::move(*block), p.taps, p.ptt && p.ptt->load(std::memory_order_relaxed), p.output.ring,
                         p.pool.get());
  }
  TAMRIX_DEBUG(kAudioHostTarget, "local audio: output pump stopped");
  // The ring is given up before the thread is stopped, as nothing will be written to it any more.
  p.output.ring = audio::SampleWriter();
  auto gone = release(std::move(p.output.control), "output");
  co_await std::move(gone);
}

// Works like the output pump, but the clock drives it: the microphone ring is polled on every tick
// and does not wake the loop itself.
runtime::Task<void> local_audio_input_pump(InputPump p) {
  // Allocated once and reused on every tick; its size is also the most that one tick can take from
  // the ring.
  std::vector<float> scratch(kInputScratch);
  runtime::Interval tick(kInputTick, runtime::MissedTick::Delay);
  for (;;) {
    auto wait = runtime::select(p.stop, p.switches, tick);
    auto r = co_await std::move(wait);
    if (r.index() == 0 || r.all_closed()) break;
    if (r.index() == 1) {
      DeviceName name = std::move(r.get<1>());
      auto spawn = spawn_local_mic_thread(name, p.host);
      auto opened = co_await std::move(spawn);
      if (!opened) {
        TAMRIX_WARN(kAudioHostTarget, "local audio: can't open input {} ({}) — staying on the current device",
                    label(name), opened.error().message());
        // The old microphone stays in place, as `p.mic` is only replaced after a successful open.
        continue;
      }
      MicThreadHandle old = std::exchange(p.mic, std::move(opened).value());
      auto gone = release(std::move(old.control), "microphone");
      co_await std::move(gone);
      TAMRIX_INFO(kAudioHostTarget, "local audio: switched input to {}", label(name));
      continue;
    }
    input_pump_tick(p.mic.ring, scratch, p.mic_buffer, p.ptt && p.ptt->load(std::memory_order_relaxed));
  }
  TAMRIX_DEBUG(kAudioHostTarget, "local audio: input pump stopped");
  p.mic.ring = audio::SampleReader();
  auto gone = release(std::move(p.mic.control), "microphone");
  co_await std::move(gone);
}

// Opens the devices and starts the pumps. Only a failed output makes it return an error; a
// microphone problem is put into the handle so that the radio can still be listened to.
runtime::Task<Result<LocalAudioHostHandle, AudioHostError>> start_local_audio_host(LocalAudioHostConfig config) {
  using Outcome = Result<LocalAudioHostHandle, AudioHostError>;
  // The pumps are spawned on the caller's own runtime, so this has to be awaited from inside one.
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "the local audio host starts on the runtime");

  LocalAudioHostHandle handle;
  handle.stopper_ = std::make_shared<LocalAudioHostHandle::Stopper>();
  // One flag shared by the handle and both pumps; it starts as not transmitting.
  handle.ptt_flag = std::make_shared<std::atomic<bool>>(false);
  auto out_switch = runtime::Channel<DeviceName>::bounded(kSwitchQueue);
  auto in_switch = runtime::Channel<DeviceName>::bounded(kSwitchQueue);
  handle.output_switch = std::move(out_switch.first);
  handle.input_switch = std::move(in_switch.first);

  auto spawn_out = spawn_local_audio_thread(config.output_device, config.host);
  auto output = co_await std::move(spawn_out);
  // Nothing has been spawned on the runtime yet, so dropping the handle is all the cleanup there
  // is.
  if (!output) co_return Outcome(Err{std::move(output).error()});

  // The host is copied and not moved, because the microphone below needs it too and each pump
  // keeps it for later switches.
  OutputPump out_pump{std::move(output).value(), std::move(config.blocks), std::move(config.pool),
                      std::move(config.taps),    std::move(out_switch.second), handle.stopper_->source.token(),
                      handle.ptt_flag,           config.host};
  handle.output_pump = rt->spawn(local_audio_output_pump(std::move(out_pump)));

  // The microphone needs both a buffer to write to and permission. When its pump starts,
  // `microphone_problem` is left as it was.
  if (config.mic_buffer && !config.mic_off) {
    auto spawn_mic = spawn_local_mic_thread(config.input_device, config.host);
    auto mic = co_await std::move(spawn_mic);
    if (!mic) {
      TAMRIX_WARN(kAudioHostTarget,
                  "local audio: no microphone ({}) — the radio is usable but can't transmit voice until an input "
                  "device is selected",
                  mic.error().message());
      handle.microphone_problem = fmt::format("no microphone ({})", mic.error().message());
    } else {
      InputPump in_pump{std::move(mic).value(), std::move(*config.mic_buffer), std::move(in_switch.second),
                        handle.stopper_->source.token(), handle.ptt_flag, config.host};
      handle.input_pump = rt->spawn(local_audio_input_pump(std::move(in_pump)));
    }
  } else {
    // This branch means there is no buffer or the microphone is off. So if a buffer exists, it
    // must have been turned off.
    handle.microphone_problem = config.mic_buffer ? "the microphone is turned off" : "this radio takes no microphone";
  }
  co_return Outcome(std::move(handle));
}

}  // namespace tamrix::devices
