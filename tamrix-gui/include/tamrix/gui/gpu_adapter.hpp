#pragma once
// The console's choice of graphics adapter and its device request. The window draws through
// OpenGL, which exposes exactly one adapter, described from the context's vendor and renderer
// strings; the choice still runs over a list so the scoring stays one pure function.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/result.hpp"

namespace tamrix::gui {

enum class GpuBackend : std::uint8_t { Vulkan, Metal, Dx12, Gl, BrowserWebGpu, Empty };
enum class GpuDeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

std::string_view to_string(GpuBackend b) noexcept;
std::string_view to_string(GpuDeviceType t) noexcept;

struct GpuAdapterInfo {
  std::string name;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  GpuDeviceType device_type = GpuDeviceType::Other;
  std::string driver;
  std::string driver_info;
  GpuBackend backend = GpuBackend::Gl;
};

// The description the adapter lines carry.
std::string describe(const GpuAdapterInfo& info);

// A window's drawing surface, by identity.
struct GpuSurface {
  std::uintptr_t id = 0;
};

struct GpuAdapter {
  GpuAdapterInfo info;
  std::vector<std::uintptr_t> presentable;  // surfaces this adapter can present to
  bool can_present(const GpuSurface& s) const;
};

using GpuAdapterRef = std::shared_ptr<const GpuAdapter>;

// Back-end points plus device-type points; the later of equal scores wins. With a surface only
// the adapters that present to it compete, unless none does.
int adapter_score(const GpuAdapterInfo& info) noexcept;
Result<GpuAdapterRef, std::string> select_gpu_adapter(const std::vector<GpuAdapterRef>& adapters, const GpuSurface* surface);

// What the window's context is opened with: OpenGL 3.3 core, forward-compatible.
struct GpuDeviceRequest {
  std::string label = "tamrix-gui GPU device";
  int gl_major = 3;
  int gl_minor = 3;
  bool core_profile = true;
  bool forward_compatible = true;
  bool high_performance = true;  // the default memory-use hint
};
GpuDeviceRequest gpu_device_descriptor(const GpuAdapter& adapter);

// The one adapter of an OpenGL context. Mesa's software rasterisers are CPU devices.
GpuAdapterInfo describe_gl_adapter(std::string_view vendor, std::string_view renderer, std::string_view version);

}  // namespace tamrix::gui
