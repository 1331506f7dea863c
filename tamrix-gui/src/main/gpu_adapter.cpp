/*
 * Describes graphics adapters and picks the one to draw with. describe_gl_adapter builds an
 * adapter's details from the strings OpenGL reports, guessing the device type from vendor words.
 * select_gpu_adapter then logs the adapters it is given, narrows them to those that can present to
 * the surface, and takes the highest adapter_score. Nothing is kept between calls apart from
 * constant tables.
 */
#include "tamrix/gui/gpu_adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kTarget = "tamrix_gui";

bool contains_nocase(std::string_view hay, std::string_view needle) {
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

}  // namespace

std::string_view to_string(GpuBackend b) noexcept {
  switch (b) {
    case GpuBackend::Vulkan: return "Vulkan";
    case GpuBackend::Metal: return "Metal";
    case GpuBackend::Dx12: return "Dx12";
    case GpuBackend::Gl: return "Gl";
    case GpuBackend::BrowserWebGpu: return "BrowserWebGpu";
    case GpuBackend::Empty: break;
  }
  return "Empty";
}

std::string_view to_string(GpuDeviceType t) noexcept {
  switch (t) {
    case GpuDeviceType::IntegratedGpu: return "IntegratedGpu";
    case GpuDeviceType::DiscreteGpu: return "DiscreteGpu";
    case GpuDeviceType::VirtualGpu: return "VirtualGpu";
    case GpuDeviceType::Cpu: return "Cpu";
    case GpuDeviceType::Other: break;
  }
  return "Other";
}

std::string describe(const GpuAdapterInfo& i) {
  // The width of six includes the 0x prefix, so 0x15 prints as 0x0015, while a longer id such as
  // 0x10005 is printed whole.
  return fmt::format("{} (vendor {:#06x}, device {:#06x}, {}, driver \"{}\" \"{}\", {})", i.name, i.vendor, i.device,
                     to_string(i.device_type), i.driver, i.driver_info, to_string(i.backend));
}

bool GpuAdapter::can_present(const GpuSurface& s) const {
  return std::find(presentable.begin(), presentable.end(), s.id) != presentable.end();
}

// The device type counts in steps of ten and the backend adds at most 3, so the backend only
// decides between adapters of the same type. A discrete GPU on Gl scores 41 and beats an
// integrated one on Vulkan with 33. A Cpu adapter reaches 3 at most, below the 10 of Other.
int adapter_score(const GpuAdapterInfo& info) noexcept {
  int backend = 0;
  switch (info.backend) {
    case GpuBackend::Vulkan:
    case GpuBackend::Metal: backend = 3; break;
    case GpuBackend::Dx12: backend = 2; break;
    case GpuBackend::Gl: backend = 1; break;
    default: backend = 0; break;
  }
  int type = 0;
  switch (info.device_type) {
    case GpuDeviceType::Other: type = 10; break;
    case GpuDeviceType::IntegratedGpu: type = 30; break;
    case GpuDeviceType::DiscreteGpu: type = 40; break;
    case GpuDeviceType::VirtualGpu: type = 20; break;
    case GpuDeviceType::Cpu: type = 0; break;
  }
  return backend + type;
}

// A null surface skips the presentation test. The only error is an empty list.
Result<GpuAdapterRef, std::string> select_gpu_adapter(const std::vector<GpuAdapterRef>& adapters, const GpuSurface* surface) {
  for (const GpuAdapterRef& a : adapters) TAMRIX_INFO(kTarget, "GPU adapter available: {}", describe(a->info));
  if (adapters.empty()) return Err(std::string("no GPU adapters are available"));
  std::vector<GpuAdapterRef> candidates;
  if (surface != nullptr)
    for (const GpuAdapterRef& a : adapters)
      if (a->can_present(*surface)) candidates.push_back(a);
  // Being able to present is a preference: when no adapter qualifies, all of them compete. This
  // also keeps candidates non-empty, which the use of best below relies on.
  if (candidates.empty()) candidates = adapters;

  GpuAdapterRef best;
  int best_score = 0;
  for (const GpuAdapterRef& a : candidates) {
    const int s = adapter_score(a->info);
    // With >=, the later of two equal scores wins.
    if (!best || s >= best_score) {
      best = a;
      best_score = s;
    }
  }
  if (best->info.device_type == GpuDeviceType::Cpu) {
    TAMRIX_WARN(kTarget, "no hardware GPU adapter usable — falling back to software rendering on {}; expect high CPU use",
                describe(best->info));
  } else {
    TAMRIX_INFO(kTarget, "selected GPU adapter: {}", describe(best->info));
  }
  return best;
}

GpuDeviceRequest gpu_device_descriptor(const GpuAdapter&) { return GpuDeviceRequest{}; }

GpuAdapterInfo describe_gl_adapter(std::string_view vendor, std::string_view renderer, std::string_view version) {
  GpuAdapterInfo info;
  info.name = std::string(renderer);
  info.driver = std::string(vendor);
  info.driver_info = std::string(version);
  info.backend = GpuBackend::Gl;
  struct VendorId {
    std::string_view word;
    std::uint32_t id;
    GpuDeviceType type;
  };
  // GL names no device type; the vendor is the best hint there is.
  static constexpr std::array<VendorId, 6> kVendors{{
      {"intel", 0x8086, GpuDeviceType::IntegratedGpu},
      {"nvidia", 0x10de, GpuDeviceType::DiscreteGpu},
      {"amd", 0x1002, GpuDeviceType::DiscreteGpu},
      {"ati ", 0x1002, GpuDeviceType::DiscreteGpu},
      {"vmware", 0x15ad, GpuDeviceType::VirtualGpu},
      {"virgl", 0x1af4, GpuDeviceType::VirtualGpu},
  }};
  // The first matching word wins. The space in "ati " keeps it from matching inside words such as
  // "Corporation".
  for (const VendorId& v : kVendors) {
    if (contains_nocase(vendor, v.word) || contains_nocase(renderer, v.word)) {
      info.vendor = v.id;
      info.device_type = v.type;
      break;
    }
  }
  // Runs after the vendor table so that it can override it: vendor "VMware, Inc." with renderer
  // "llvmpipe" is first marked VirtualGpu, then Cpu, and its score drops from 21 to 1.
  for (std::string_view soft : {"llvmpipe", "softpipe", "swrast", "lavapipe", "software rasterizer"}) {
    if (contains_nocase(renderer, soft)) {
      info.device_type = GpuDeviceType::Cpu;
      info.vendor = 0x10005;  // Mesa's own vendor id
      break;
    }
  }
  return info;
}

}  // namespace tamrix::gui
