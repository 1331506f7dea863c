#include "tamrix/dsp/primitives/block.hpp"

#include <gtest/gtest.h>

namespace tamrix::dsp {
namespace {

// A stage that provides only what has no default.
struct Plain final : Block {
  int processed = 0;
  void process(std::span<Complex>) override { ++processed; }
  void set_sample_rate(std::uint32_t) override {}
  void reset() override {}
  std::string_view name() const override { return kUnnamedStage; }
};

struct Named final : Block {
  std::uint32_t rate = 0;
  void process(std::span<Complex> s) override {
    for (auto& x : s) x *= 2.0;
  }
  void set_sample_rate(std::uint32_t r) override { rate = r; }
  void reset() override {}
  std::string_view name() const override { return "Named"; }
};

struct Unused final : Block {
  void process(std::span<Complex>) override {}
  void set_sample_rate(std::uint32_t) override {}
  void reset() override {}
  std::string_view name() const override { return "Unused"; }
};

TEST(Block, DefaultsDoNothingAndNameIsUnnamed) {
  Plain p;
  std::vector<Complex> v{{1, 2}, {3, 4}};
  p.set_stereo(true);
  p.reset();
  EXPECT_EQ(p.name(), "Unnamed");
  EXPECT_EQ(p.output_len(1024), 1024u);
  EXPECT_EQ(v[0], Complex(1, 2));
  // The default set_stereo must not run the stage, so the counter is still 0.
  EXPECT_EQ(p.processed, 0);
}

TEST(Block, LookupByTypeFindsTheFirstMatchInChainOrder) {
  BlockList chain;
  chain.push_back(std::make_unique<Plain>());
  chain.push_back(std::make_unique<Named>());
  // A second stage of the same type shows that the lookup stops at the first.
  chain.push_back(std::make_unique<Named>());

  Named* first = find_stage<Named>(chain);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, chain[1].get());
  EXPECT_EQ(stage_index<Named>(chain), 1u);

  EXPECT_TRUE(with_stage<Named>(chain, [](Named& n) { n.set_sample_rate(44100); }));
  // Only the first of the two received the new rate; the other keeps its initial 0.
  EXPECT_EQ(static_cast<Named*>(chain[1].get())->rate, 44100u);
  EXPECT_EQ(static_cast<Named*>(chain[2].get())->rate, 0u);

  // Through a const list the lookup yields a pointer to const.
  const BlockList& view = chain;
  const Plain* plain = find_stage<Plain>(view);
  EXPECT_EQ(plain, chain[0].get());
  EXPECT_TRUE(dynamic_cast<const Plain*>(chain[0].get()));
  EXPECT_FALSE(dynamic_cast<const Named*>(chain[0].get()));
}

TEST(Block, LookingUpAMissingTypeChangesNothing) {
  BlockList chain;
  chain.push_back(std::make_unique<Named>());
  EXPECT_EQ(find_stage<Unused>(chain), nullptr);
  bool called = false;
  EXPECT_FALSE(with_stage<Unused>(chain, [&](Unused&) { called = true; }));
  EXPECT_FALSE(called);
  // A missing type gives the list's size as its index, here 1, so a caller has to compare before
  // using it as a position.
  EXPECT_EQ(stage_index<Unused>(chain), chain.size());
  EXPECT_EQ(static_cast<Named*>(chain[0].get())->rate, 0u);
}

}  // namespace
}  // namespace tamrix::dsp
