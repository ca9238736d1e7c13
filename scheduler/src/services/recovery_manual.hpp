#pragma once

// The operator's recovery of a failed session (POST /api/sessions/{id}/recover):
// the session goes back among the submitted ones with a single task that tells
// its worker to resume the agent's earlier conversation ("resumeSessionId")
// and continue with a user message. When the session is the root lead of a
// failed execution, the execution is revived with it.
//
// Unlike the automatic recovery of stale sessions it starts only from
// "failed", resets the session's recovery budget to 0, and may move a failed
// execution back to "submitted".

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "support/error.hpp"

namespace scheduler::services::recovery {

// The message of a recovery that names none.
inline constexpr std::string_view kDefaultRecoveryMessage = "[recovery] Session resumed by user.";

struct ManualRecoveryOutcome {
  std::string session_id;
  std::string execution_id;
  bool execution_recovered = false;  // the execution moved from "failed" to "submitted"
};

// Agent types whose platforms can resume a conversation: exactly "claude_sdk"
// and "copilot_sdk" (byte for byte).
bool supports_recovery(std::string_view agent_type);

// Checks that the session can be resumed, builds its recovery task (the full
// task payload with "resumeSessionId"), then in one transaction: claims the
// session while it is still "failed" (recovery_attempts 0), re-checks the
// execution, replaces the session's queued tasks by the recovery task, revives
// a failed execution of a root session, and stores a state_change event
// {"from":"failed","manual_recovery":true,"to":"submitted"} for each change.
// The notices and the workers' wake-up follow the commit. A refusal or a
// failure leaves everything as it was.
boost::asio::awaitable<Result<ManualRecoveryOutcome>> manual_recover(const app::AppState& state,
                                                                     std::string session_id,
                                                                     std::optional<std::string> message);

}  // namespace scheduler::services::recovery
