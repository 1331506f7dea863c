// Start-up of the application record up to its first frame, on a hidden window (run under
// xvfb-run; without a display these rows report an error): from an empty configuration folder
// and from a large settings file (50 radios, 20 profiles). The anchor row parses the same file
// into a packaged JSON document, the floor of reading it at all.
//
// The console as a process (the probe runs the console's own start path, see console_probe.cpp),
// one fresh process and configuration folder per run: from the process start to the end of the
// first App::update (goal: median at most 1 s on the software rasteriser), and the peak
// resident memory after 30 s connected to the built-in emulator (goal: at most 150 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tamrix/gui/app.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "temp_folder.hpp"

namespace {

using namespace tamrix;

std::string large_settings_text() {
  gui::PersistedRoot r;
  gui::ProfileSettings p;
  for (const types::BandDef& b : p.band_table.bands)
    p.inner.band_memories_v2[b.id] = types::BandMemory{b.default_freq, b.default_freq, false, b.default_mode};
  for (int i = 0; i < 50; ++i) r.radios["client|addr:192.168.1." + std::to_string(i)] = p;
  for (int i = 0; i < 20; ++i) r.profiles["profile " + std::to_string(i)] = p;
  gui::store_profile_fields(p, r.global);
  r.active_key = "client|addr:192.168.1.7";
  r.active_profile_name = "profile 3";
  return gui::serialize(r);
}

using tamrix::bench::Folder;

void start_up(benchmark::State& state, bool large) {
  ui::WindowOptions o;
  o.visible = false;
  o.vsync = false;
  auto host = ui::WindowHost::open(o);
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  if (!gpu) {
    state.SkipWithError(gpu.error().c_str());
    return;
  }
  auto rt = runtime::Runtime::create().value();
  Folder folder;
  const auto file = folder.dir / "tamrix-gui" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  const std::string text = large ? large_settings_text() : std::string();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    if (large) std::ofstream(file, std::ios::binary) << text;
    gui::AppServices s;
    s.start_runtime = [h = rt.handle()] { return h; };
    s.settings_path = file.string();
    s.recordings_folder = (folder.dir / "recordings").string();
    s.midi_inputs = [] { return std::vector<std::string>{}; };
    state.ResumeTiming();
    auto app = gui::create_app(gui::AppCreation{host.value()->imgui_context(), host.value()->repaint_handle(), gpu.value(), "bench"},
                               std::move(s));
    host.value()->draw([&](ui::FrameContext& f) { app->update(f); });
    state.PauseTiming();
    app.reset();  // the exit save is not start-up
    state.ResumeTiming();
  }
}

void BM_StartUpEmptyFolder(benchmark::State& state) { start_up(state, false); }
void BM_StartUpLargeSettings(benchmark::State& state) { start_up(state, true); }
BENCHMARK(BM_StartUpEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartUpLargeSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorParseLargeSettingsDocument(benchmark::State& state) {
  const std::string text = large_settings_text();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AnchorParseLargeSettingsDocument)->Unit(benchmark::kMillisecond);

// ---- the console as a fresh process ----

extern "C" char** environ;

// Starts the probe with `args` in a fresh configuration folder; returns its "name value" lines
// (empty when it failed) and the steady-clock time just before the start.
struct ProbeRun {
  std::map<std::string, double> figures;
  std::chrono::steady_clock::time_point spawned;
  std::string error;
};

ProbeRun run_probe(std::vector<std::string> args) {
  ProbeRun run;
  Folder folder;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("XDG_CONFIG_HOME=")) env_text.emplace_back(v);
  }
  env_text.push_back("XDG_CONFIG_HOME=" + (folder.dir / "config").string());
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), TAMRIX_CONSOLE_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) {
    run.error = "pipe failed";
    return run;
  }
  const std::string log_path = (folder.dir / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  run.spawned = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    run.error = "cannot start " + args[0];
    return run;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log_path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run.error = "the probe failed (status " + std::to_string(status) + "): " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return run;
  }
  std::istringstream lines(text);
  std::string name;
  double value = 0;
  while (lines >> name >> value) run.figures[name] = value;
  return run;
}

// One run per iteration, timed by hand: the probe's first frame against the moment of its start.
void BM_ConsoleProcessToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    ProbeRun r = run_probe({"first-frame"});
    if (!r.error.empty() || !r.figures.count("first_frame_ns")) {
      state.SkipWithError(r.error.empty() ? "no first frame reported" : r.error.c_str());
      return;
    }
    const double start_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(r.spawned.time_since_epoch()).count());
    state.SetIterationTime((r.figures["first_frame_ns"] - start_ns) / 1e9);
  }
  state.counters["goal_s"] = 1.0;
}
// Ten runs; read the median row.
BENCHMARK(BM_ConsoleProcessToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

// Peak resident memory (VmHWM) of the console after 30 s connected to the built-in emulator,
// the panadapter and waterfall running; also the median time of App::update in that run.
void BM_ConsolePeakRssConnected(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ProbeRun r = run_probe({"connected", std::to_string(seconds)});
    if (!r.error.empty() || !r.figures.count("vmhwm_kb")) {
      state.SkipWithError(r.error.empty() ? "no memory figure reported" : r.error.c_str());
      return;
    }
    state.counters["VmHWM_MB"] = r.figures["vmhwm_kb"] / 1024.0;
    state.counters["goal_MB"] = 150;
    state.counters["frames"] = r.figures["frames"];
    state.counters["update_median_ms"] = r.figures["update_median_us"] / 1000.0;
  }
}
BENCHMARK(BM_ConsolePeakRssConnected)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
