// The keyer keys the audio engine's sidetone record directly.
#include <gtest/gtest.h>

#include <thread>

#include "tamrix/audio/sidetone.hpp"
#include "tamrix/keyer/handle.hpp"
#include "tamrix/keyer/keyboard.hpp"

using namespace tamrix::keyer;
using namespace std::chrono_literals;

TEST(KeyerSidetone, KeyEdgesReachTheSidetoneQueue) {
  auto sidetone = tamrix::audio::Sidetone::create(600, 0.5f);
  auto edges = sidetone->install_queue();
  auto keyboard = KeyboardPaddle::create();
  KeyerConfig straight;
  straight.mode = KeyerMode::Straight;
  auto handle = KeyerHandle::spawn(straight, std::move(keyboard.input), sidetone);
  ASSERT_TRUE(handle.ok());
  keyboard.sender.send(PaddleEvent::DitDown);
  for (int i = 0; i < 10'000 && edges.size() == 0; ++i) std::this_thread::sleep_for(1ms);
  handle->shutdown();  // the key is still down: the sidetone gets its key-up
  tamrix::audio::KeyEdge e{};
  ASSERT_TRUE(edges.pop(e));
  EXPECT_TRUE(e.key_down);
  ASSERT_TRUE(edges.pop(e));
  EXPECT_FALSE(e.key_down);
}
