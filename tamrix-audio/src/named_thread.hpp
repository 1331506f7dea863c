#pragma once
#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tamrix/base/result.hpp"

namespace tamrix::audio::detail {

// A thread that takes `name` (Linux keeps 15 characters of it) before it runs `body`, or the
// system's reason for not starting one.
template <class F>
Result<std::thread, std::string> start_named_thread(std::string name, F body) {
  if (name.size() > 15) name.resize(15);
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace tamrix::audio::detail
