/*
 * Exercises the choice of a graphics adapter, first by score, then by the surface it can present
 * to, then by the log lines and error text it leaves. The adapters are records filled in by hand
 * and passed to select_gpu_adapter, whose result holds either the chosen record or a message, so
 * the tests assert success before they read the value. The last test turns GL vendor and renderer
 * strings into adapter info and reads the context request made from a default adapter.
 */
#include "tamrix/gui/gpu_adapter.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {
namespace {

// With no presents the adapter matches no surface; the entries are matched against the id held in
// a GpuSurface.
GpuAdapterRef adapter(std::string name, GpuBackend backend, GpuDeviceType type, std::vector<std::uintptr_t> presents = {}) {
  auto a = std::make_shared<GpuAdapter>();
  a->info.name = std::move(name);
  a->info.backend = backend;
  a->info.device_type = type;
  a->presentable = std::move(presents);
  return a;
}

TEST(GpuAdapterChoice, ScoresAndOrder) {
  using B = GpuBackend;
  using T = GpuDeviceType;
  struct Case {
    const char* what;
    std::vector<GpuAdapterRef> list;
    const char* chosen;
  };
  // The device type outweighs the back end, as 41 for discrete GL against 33 for integrated Vulkan
  // shows. Ties go to the later entry, so the Metal and unknown back end cases list the winner
  // first: a wrongly equal score would pick the other.
  const Case cases[] = {
      {"discrete Vulkan 43 beats integrated Vulkan 33",
       {adapter("dv", B::Vulkan, T::DiscreteGpu), adapter("iv", B::Vulkan, T::IntegratedGpu)}, "dv"},
      {"discrete GL 41 loses to discrete Vulkan 43", {adapter("dg", B::Gl, T::DiscreteGpu), adapter("dv", B::Vulkan, T::DiscreteGpu)},
       "dv"},
      {"discrete GL 41 beats integrated Vulkan 33", {adapter("iv", B::Vulkan, T::IntegratedGpu), adapter("dg", B::Gl, T::DiscreteGpu)},
       "dg"},
      {"equal scores take the later",
       {adapter("first", B::Vulkan, T::IntegratedGpu), adapter("second", B::Vulkan, T::IntegratedGpu)}, "second"},
      {"Metal 3 and DirectX 12 2", {adapter("m", B::Metal, T::VirtualGpu), adapter("d", B::Dx12, T::VirtualGpu)}, "m"},
      {"an unknown back end scores 0", {adapter("gl", B::Gl, T::Other), adapter("web", B::BrowserWebGpu, T::Other)}, "gl"},
  };
  for (const Case& c : cases) {
    auto r = select_gpu_adapter(c.list, nullptr);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r.value()->info.name, c.chosen) << c.what;
  }
  // A Cpu type adds nothing, which leaves the back end's share bare: 3 for Vulkan and 1 for GL.
  EXPECT_EQ(adapter_score(adapter("", B::Vulkan, T::Cpu)->info), 3);
  EXPECT_EQ(adapter_score(adapter("", B::Gl, T::Cpu)->info), 1);
  EXPECT_EQ(adapter_score(adapter("", B::Empty, T::Other)->info), 10);
}

TEST(GpuAdapterChoice, SurfaceNarrowsTheCandidates) {
  using B = GpuBackend;
  using T = GpuDeviceType;
  // Without a surface "strong" would win 43 to 31, so a win for "weak" can come only from the
  // surface.
  const GpuSurface window{7};
  // Only the weaker adapter presents to the window: it is chosen.
  auto r = select_gpu_adapter({adapter("strong", B::Vulkan, T::DiscreteGpu), adapter("weak", B::Gl, T::IntegratedGpu, {7})}, &window);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->info.name, "weak");
  // None presents to it: every adapter competes.
  r = select_gpu_adapter({adapter("strong", B::Vulkan, T::DiscreteGpu, {3}), adapter("weak", B::Gl, T::IntegratedGpu)}, &window);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->info.name, "strong");
}

TEST(GpuAdapterChoice, SoftwareOnlyWarnsAndEmptyFails) {
  // The level must be "info", since the lines counted below include more than warnings.
  log::CaptureSink cap("info");
  auto r = select_gpu_adapter({adapter("llvmpipe", GpuBackend::Gl, GpuDeviceType::Cpu)}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(cap.count("no hardware GPU adapter usable — falling back to software rendering on llvmpipe"), 1u);
  // The fallback warning replaces the selection line.
  EXPECT_EQ(cap.count("selected GPU adapter"), 0u);
  EXPECT_EQ(cap.count("GPU adapter available: llvmpipe"), 1u);
  for (const auto& e : cap.entries()) EXPECT_EQ(e.target, "tamrix_gui");

  cap.clear();
  ASSERT_TRUE(select_gpu_adapter({adapter("hw", GpuBackend::Gl, GpuDeviceType::IntegratedGpu)}, nullptr));
  EXPECT_EQ(cap.count("selected GPU adapter: hw"), 1u);
  EXPECT_FALSE(cap.contains("software rendering"));

  auto none = select_gpu_adapter({}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no GPU adapters are available");
}

TEST(GpuAdapterChoice, GlContextDescriptions) {
  struct Case {
    const char* vendor;
    const char* renderer;
    GpuDeviceType type;
  };
  const Case cases[] = {
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", GpuDeviceType::Cpu},
      {"Mesa", "softpipe", GpuDeviceType::Cpu},
      {"Intel", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", GpuDeviceType::IntegratedGpu},
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", GpuDeviceType::DiscreteGpu},
      {"VMware, Inc.", "SVGA3D; build: RELEASE;", GpuDeviceType::VirtualGpu},
      {"Someone", "Some GPU", GpuDeviceType::Other},
  };
  for (const Case& c : cases) {
    // "Mesa" decides nothing alone: the Intel renderer carries it too and must still count as
    // integrated.
    const GpuAdapterInfo i = describe_gl_adapter(c.vendor, c.renderer, "3.3 (Core Profile)");
    EXPECT_EQ(i.device_type, c.type) << c.renderer;
    EXPECT_EQ(i.backend, GpuBackend::Gl);
    EXPECT_NE(describe(i).find(c.renderer), std::string::npos);
  }
  const GpuDeviceRequest req = gpu_device_descriptor(GpuAdapter{});
  EXPECT_EQ(req.gl_major, 3);
  EXPECT_EQ(req.gl_minor, 3);
  EXPECT_TRUE(req.core_profile);
}

}  // namespace
}  // namespace tamrix::gui
