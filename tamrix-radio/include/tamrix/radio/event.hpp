#pragma once
// What a radio reports to the window over its event queue. The record is filled in by the run
// loop that sends the events; the queue and its capacity are fixed by the radio record.
namespace tamrix::radio {

struct RadioEvent {};

}  // namespace tamrix::radio
