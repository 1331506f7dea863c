#pragma once
// The readiness report a starting radio sends its opener: success once its start-up is
// complete, or the text of the start-up failure. A run that ends before reporting drops the
// sender unsent.
#include <string>

#include "tamrix/base/result.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::radio {

using ReadyResult = Result<void, std::string>;
using ReadySender = runtime::OneShotSender<ReadyResult>;
using ReadyReceiver = runtime::OneShotReceiver<ReadyResult>;

}  // namespace tamrix::radio
