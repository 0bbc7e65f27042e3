// Interruption of the long randomised-SVD loops. The core cannot see the interpreter: the
// caller hands in a poll that runs on the thread that started the call, between blocks of
// work (never inside a pool task), and says whether the user asked to stop.
#pragma once

#include <functional>

namespace veskar::rsvd {

inline constexpr const char* kInterruptedText = "Interrupted by user (Ctrl+C).";

using InterruptPoll = std::function<bool()>;

// Throws RuntimeError kInterruptedText when the poll reports a stop request; a null poll
// never stops.
void poll_interrupt(const InterruptPoll* poll);

}  // namespace veskar::rsvd
